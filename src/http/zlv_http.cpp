// zlv_http.cpp -- the "http" block: numbering the HTTP modules, their
// records at every level and their merging, the location queues turned
// into sorted lists and static trees, the phase lists and the flat phase
// array, the request-header hash, the listen addresses turned into
// listening records with per-address server-name tables, and the MIME-type
// list helpers of filter modules.
//
// Everything here runs while a configuration is read; what it leaves
// behind (trees, tables, hashes, listening records) lives in the cycle's
// pool and is read-only afterwards. Queues, ports and key arrays are built
// in the parser's temporary pool and dropped with it.
//
// What is subtle:
// - Locations are merged before their queues are split, so that unnamed
//   locations (limit_except, the rewrite module's "if") get their values
//   although they never enter a tree.
// - Sorting puts exact and prefix locations first (by name, "/" below
//   every other byte), then regex locations in file order, then named,
//   then unnamed ones; splitting cuts the queue at those boundaries.
// - A tree node keeps only the bytes of its name after the prefix of the
//   node whose `tree` it is in, so that a lookup compares nested prefixes
//   once.
// - On one port, an explicitly bound address gets a socket of its own;
//   all unbound addresses share the wildcard socket, whose table lists
//   them before the wildcard entry itself.
#include "http/zlv_http.h"
#include "event/zlv_event.h"
#include "event/modules/zlv_iocp_module.h"

// Number of HTTP modules, and so the length of the main, server and location arrays that a
// module's ctx_index selects from. It is set in zlv_http_block_handler before the first such array
// is allocated.
zlv_uint_t zlv_http_max_module;

zlv_http_output_header_filter_pt zlv_http_top_header_filter;
zlv_http_output_body_filter_pt zlv_http_top_body_filter;
zlv_http_request_body_filter_pt zlv_http_top_request_body_filter;

// Bits of a listen's protocols, for the redefinition check.
#define ZLV_HTTP_PROTO_PROXY 0x1
#define ZLV_HTTP_PROTO_SSL   0x2
#define ZLV_HTTP_PROTO_HTTP2 0x4

static char *zlv_http_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_http_merge_servers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf,
                                    zlv_http_module_t *module, zlv_uint_t ctx_index);
static char *zlv_http_merge_nested_locations(zlv_conf_t *cf, zlv_queue_t *locations,
                                             void **loc_conf, zlv_http_module_t *module,
                                             zlv_uint_t ctx_index);
static zlv_int_t zlv_http_split_locations(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf,
                                          zlv_http_core_loc_conf_t *pclcf);
static zlv_int_t zlv_http_build_location_tree(zlv_conf_t *cf, zlv_http_core_loc_conf_t *pclcf);
static zlv_int_t zlv_http_init_phases(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf);
static zlv_int_t zlv_http_init_headers_in_hash(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf);
static zlv_int_t zlv_http_init_phase_handlers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf);
static zlv_int_t zlv_http_optimize_servers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf,
                                           zlv_array_t *ports);

static zlv_command_t zlv_http_commands[] = {{zlv_string("http"),
                                             ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
                                             zlv_http_block_handler, 0, 0, nullptr},

                                            zlv_null_command};

static zlv_core_module_t zlv_http_module_ctx = {zlv_string("http"), nullptr, nullptr};

zlv_module_t zlv_http_module = {ZLV_MODULE_V1,
                                &zlv_http_module_ctx,
                                zlv_http_commands,
                                ZLV_CORE_MODULE,
                                nullptr, // init master
                                nullptr, // init module
                                nullptr, // init process
                                nullptr, // init thread
                                nullptr, // exit thread
                                nullptr, // exit process
                                nullptr, // exit master
                                ZLV_MODULE_V1_PADDING};

static inline zlv_http_module_t *
zlv_http_module_ctx_of(zlv_module_t *m)
{
    return (zlv_http_module_t *) m->ctx;
}

// Works for the loc_conf array of any level, since each one is indexed by ctx_index: the http
// block's, a server's or a location's own.
static inline zlv_http_core_loc_conf_t *
zlv_http_core_loc(void **loc_conf)
{
    return (zlv_http_core_loc_conf_t *) loc_conf[zlv_http_core_module.ctx_index];
}

// Runs the whole life of the http block in a fixed order: create the records, preconfigure, parse,
// initialise and merge, shape the locations, prepare the phase lists, postconfigure, then flatten
// phases and listen addresses. Later steps read what earlier ones leave, so moving one usually
// breaks another. Any failure aborts the configuration; the caller's parser state is put back on
// success and failure alike.
static char *
zlv_http_block_handler(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The slot for this block's context doubles as the mark that the block was seen, so a second
    // http block is refused before anything is allocated.
    if (*(zlv_http_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    auto *ctx = (zlv_http_conf_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_conf_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *(zlv_http_conf_ctx_t **) conf = ctx;

    // Numbering the HTTP modules: from here no module library may join.
    zlv_http_max_module = (zlv_uint_t) zlv_count_modules(cf->cycle, ZLV_HTTP_MODULE);

    size_t size = sizeof(void *) * zlv_http_max_module;

    ctx->main_conf = (void **) zlv_pcalloc(cf->pool, size);
    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, size);
    ctx->loc_conf = (void **) zlv_pcalloc(cf->pool, size);

    if (ctx->main_conf == nullptr || ctx->srv_conf == nullptr || ctx->loc_conf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_module_t **modules = cf->cycle->modules;

    // All records of all modules are created before the first preconfiguration hook runs, so a
    // hook finds the records of every module whatever the module order. A module without a create
    // hook keeps a null slot at that level.
    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_HTTP_MODULE) {
            continue;
        }

        zlv_http_module_t *module = zlv_http_module_ctx_of(modules[m]);
        zlv_uint_t mi = modules[m]->ctx_index;

        if (module->create_main_conf) {
            ctx->main_conf[mi] = module->create_main_conf(cf);
            if (ctx->main_conf[mi] == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        if (module->create_srv_conf) {
            ctx->srv_conf[mi] = module->create_srv_conf(cf);
            if (ctx->srv_conf[mi] == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        if (module->create_loc_conf) {
            ctx->loc_conf[mi] = module->create_loc_conf(cf);
            if (ctx->loc_conf[mi] == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }
    }

    // A copy of the whole parser state. It brings back ctx, module_type and command_type together,
    // so that the directives after the http block are parsed at the outer level again.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;

    char *rv = ZLV_CONF_ERROR;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_HTTP_MODULE) {
            continue;
        }

        zlv_http_module_t *module = zlv_http_module_ctx_of(modules[m]);

        if (module->preconfiguration && module->preconfiguration(cf) != ZLV_OK) {
            goto failed;
        }
    }

    cf->module_type = ZLV_HTTP_MODULE;
    cf->command_type = ZLV_HTTP_MAIN_CONF;

    rv = zlv_conf_parse(cf, nullptr);
    if (rv != ZLV_CONF_OK) {
        goto failed;
    }

    {
        auto *cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];

        // One module is finished on all levels before the next begins. Its main record is
        // initialised first, so its merge hooks can rely on main values that are already final.
        for (zlv_uint_t m = 0; modules[m]; m++) {
            if (modules[m]->type != ZLV_HTTP_MODULE) {
                continue;
            }

            zlv_http_module_t *module = zlv_http_module_ctx_of(modules[m]);
            zlv_uint_t mi = modules[m]->ctx_index;

            if (module->init_main_conf) {
                rv = module->init_main_conf(cf, ctx->main_conf[mi]);
                if (rv != ZLV_CONF_OK) {
                    goto failed;
                }
            }

            rv = zlv_http_merge_servers(cf, cmcf, module, mi);
            if (rv != ZLV_CONF_OK) {
                goto failed;
            }
        }

        // The merge loop leaves rv at ZLV_CONF_OK, and the steps below jump to `failed` without
        // setting it. Without this line a failed step would be reported as success.
        rv = ZLV_CONF_ERROR;

        auto **cscfp = (zlv_http_core_srv_conf_t **) cmcf->servers.elts;

        // The server's own location record holds the queue of its top-level locations. Splitting
        // must come first: it sorts the queue and takes out the regex, named and unnamed
        // locations, so the tree builder sees only exact and prefix ones.
        for (zlv_uint_t s = 0; s < cmcf->servers.nelts; s++) {
            zlv_http_core_loc_conf_t *clcf = zlv_http_core_loc(cscfp[s]->ctx->loc_conf);

            if (zlv_http_split_locations(cf, cscfp[s], clcf) != ZLV_OK) {
                goto failed;
            }

            if (zlv_http_build_location_tree(cf, clcf) != ZLV_OK) {
                goto failed;
            }
        }

        // The lists must exist before the postconfiguration hooks, because that is where modules
        // call zlv_http_add_phase_handler.
        if (zlv_http_init_phases(cf, cmcf) != ZLV_OK) {
            goto failed;
        }

        if (zlv_http_init_headers_in_hash(cf, cmcf) != ZLV_OK) {
            goto failed;
        }

        for (zlv_uint_t m = 0; modules[m]; m++) {
            if (modules[m]->type != ZLV_HTTP_MODULE) {
                continue;
            }

            zlv_http_module_t *module = zlv_http_module_ctx_of(modules[m]);

            if (module->postconfiguration && module->postconfiguration(cf) != ZLV_OK) {
                goto failed;
            }
        }

        if (zlv_http_variables_init_vars(cf) != ZLV_OK) {
            goto failed;
        }

        // From here the http block's context is no longer current.
        *cf = pcf;

        // The flat array has a fixed size, so it is built only after all postconfiguration hooks
        // have registered their handlers. A handler added to a list later would not be run from
        // it.
        if (zlv_http_init_phase_handlers(cf, cmcf) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        if (zlv_http_optimize_servers(cf, cmcf, cmcf->ports) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        return ZLV_CONF_OK;
    }

failed:

    *cf = pcf;

    return rv;
}

// Merges one module's records of every server and location from the level
// above. The http block's context temporarily points at the server's (or
// location's) arrays, so that a merge hook sees the level it merges.
static char *
zlv_http_merge_servers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf, zlv_http_module_t *module,
                       zlv_uint_t ctx_index)
{
    auto **cscfp = (zlv_http_core_srv_conf_t **) cmcf->servers.elts;
    auto *ctx = (zlv_http_conf_ctx_t *) cf->ctx;
    // A copy by value, because the loop redirects the pointers inside *ctx. The parent records
    // must be read from this copy: ctx->srv_conf and ctx->loc_conf already point at the server
    // being merged. It is written back on every way out of the loop, also after a failed hook.
    zlv_http_conf_ctx_t saved = *ctx;
    char *rv = ZLV_CONF_OK;

    for (zlv_uint_t s = 0; s < cmcf->servers.nelts; s++) {
        ctx->srv_conf = cscfp[s]->ctx->srv_conf;

        if (module->merge_srv_conf) {
            rv = module->merge_srv_conf(cf, saved.srv_conf[ctx_index],
                                        cscfp[s]->ctx->srv_conf[ctx_index]);
            if (rv != ZLV_CONF_OK) {
                break;
            }
        }

        if (module->merge_loc_conf) {
            ctx->loc_conf = cscfp[s]->ctx->loc_conf;

            rv = module->merge_loc_conf(cf, saved.loc_conf[ctx_index],
                                        cscfp[s]->ctx->loc_conf[ctx_index]);
            if (rv != ZLV_CONF_OK) {
                break;
            }

            zlv_http_core_loc_conf_t *clcf = zlv_http_core_loc(cscfp[s]->ctx->loc_conf);

            // The server's record is merged by now and serves as the parent for its locations. In
            // the other order the locations would inherit values that are still unset.
            rv = zlv_http_merge_nested_locations(cf, clcf->locations, cscfp[s]->ctx->loc_conf,
                                                 module, ctx_index);
            if (rv != ZLV_CONF_OK) {
                break;
            }
        }
    }

    *ctx = saved;

    return rv;
}

// Walks the location queues depth first, merging each location before it becomes the parent of the
// locations inside it, so a value passes down any number of levels. The merge hook is called
// without a null test, which the caller has to make. A level without locations has a null queue
// and is fine.
static char *
zlv_http_merge_nested_locations(zlv_conf_t *cf, zlv_queue_t *locations, void **loc_conf,
                                zlv_http_module_t *module, zlv_uint_t ctx_index)
{
    if (locations == nullptr) {
        return ZLV_CONF_OK;
    }

    auto *ctx = (zlv_http_conf_ctx_t *) cf->ctx;
    zlv_http_conf_ctx_t saved = *ctx;
    char *rv = ZLV_CONF_OK;

    for (zlv_queue_t *q = zlv_queue_head(locations); q != zlv_queue_sentinel(locations);
         q = zlv_queue_next(q))
    {
        auto *lq = (zlv_http_location_queue_t *) q;
        zlv_http_core_loc_conf_t *clcf = lq->exact ? lq->exact : lq->inclusive;

        ctx->loc_conf = clcf->loc_conf;

        rv = module->merge_loc_conf(cf, loc_conf[ctx_index], clcf->loc_conf[ctx_index]);
        if (rv != ZLV_CONF_OK) {
            break;
        }

        rv =
            zlv_http_merge_nested_locations(cf, clcf->locations, clcf->loc_conf, module, ctx_index);
        if (rv != ZLV_CONF_OK) {
            break;
        }
    }

    *ctx = saved;

    return rv;
}

// --- locations ---

zlv_int_t
zlv_http_add_location(zlv_conf_t *cf, zlv_queue_t **locations, zlv_http_core_loc_conf_t *clcf)
{
    // The first location of a level creates the queue head. Head and elements come from the
    // temporary pool, as the queue is needed only until the trees and arrays are built.
    if (*locations == nullptr) {
        *locations = (zlv_queue_t *) zlv_palloc(cf->temp_pool, sizeof(zlv_http_location_queue_t));
        if (*locations == nullptr) {
            return ZLV_ERROR;
        }

        zlv_queue_init(*locations);
    }

    auto *lq =
        (zlv_http_location_queue_t *) zlv_palloc(cf->temp_pool, sizeof(zlv_http_location_queue_t));
    if (lq == nullptr) {
        return ZLV_ERROR;
    }

    // Until exact and prefix twins are joined, just one of the two pointers is set. `inclusive` is
    // kept for plain prefix locations, so a non-null `inclusive` later means that longer names may
    // be nested under this one.
    if (clcf->exact_match || clcf->regex || clcf->named || clcf->noname) {
        lq->exact = clcf;
        lq->inclusive = nullptr;

    } else {
        lq->exact = nullptr;
        lq->inclusive = clcf;
    }

    // Points at the location's name rather than copying it. File and line are kept for the
    // duplicate message, which is logged after parsing, when the parser no longer stands at the
    // location.
    lq->name = &clcf->name;
    lq->file_name = cf->conf_file ? cf->conf_file->file.name.data : nullptr;
    lq->line = cf->conf_file ? cf->conf_file->line : 0;

    zlv_queue_init(&lq->list);

    // Code elsewhere casts a queue pointer straight back to zlv_http_location_queue_t, so `queue`
    // must remain the first member of that type.
    zlv_queue_insert_tail(*locations, &lq->queue);

    // With a null destination the escaper only counts the bytes to be escaped, and each of them
    // grows from one byte to three. "/a b" has one, so the result "/a%20b" takes 4 + 2 * 1 = 6
    // bytes. When nothing needs escaping, both names share the same bytes.
    size_t n = zlv_escape_uri(nullptr, clcf->name.data, clcf->name.len, ZLV_ESCAPE_URI);

    if (n == 0) {
        clcf->escaped_name = clcf->name;
        return ZLV_OK;
    }

    size_t len = clcf->name.len + 2 * n;

    clcf->escaped_name.data = (u_char *) zlv_pnalloc(cf->pool, len);
    if (clcf->escaped_name.data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_escape_uri(clcf->escaped_name.data, clcf->name.data, clcf->name.len, ZLV_ESCAPE_URI);
    clcf->escaped_name.len = len;

    return ZLV_OK;
}

static inline zlv_http_core_loc_conf_t *
zlv_http_queue_location(const zlv_queue_t *q)
{
    auto *lq = (const zlv_http_location_queue_t *) q;
    return lq->exact ? lq->exact : lq->inclusive;
}

// The sort order that splitting, joining and nesting depend on. The kinds are compared before the
// names, from the last group to the first, so each kind forms one unbroken run. A result of 0
// keeps file order only because the sort is stable. Names are compared up to one byte beyond the
// shorter one, so each must be followed by a readable terminator.
static zlv_int_t
zlv_http_location_order(const zlv_queue_t *one, const zlv_queue_t *two)
{
    zlv_http_core_loc_conf_t *first = zlv_http_queue_location(one);
    zlv_http_core_loc_conf_t *second = zlv_http_queue_location(two);

    // Unnamed locations are reached only through their owners: last, in
    // file order.
    if (first->noname && !second->noname) {
        return 1;
    }
    if (!first->noname && second->noname) {
        return -1;
    }
    if (first->noname || second->noname) {
        return 0;
    }

    if (first->named && !second->named) {
        return 1;
    }
    if (!first->named && second->named) {
        return -1;
    }
    if (first->named && second->named) {
        return zlv_strcmp(first->name.data, second->name.data);
    }

    // Regex locations are tried in file order.
    if (first->regex && !second->regex) {
        return 1;
    }
    if (!first->regex && second->regex) {
        return -1;
    }
    if (first->regex || second->regex) {
        return 0;
    }

    // One byte past the shorter name takes part, so a name sorts before
    // its own extensions.
    zlv_int_t rc = zlv_filename_cmp(first->name.data, second->name.data,
                                    zlv_min(first->name.len, second->name.len) + 1);

    // For equal names the exact location comes before the prefix one.
    // zlv_http_join_exact_locations counts on this: it copies the prefix pointer from the second
    // element into the first.
    if (rc == 0 && !first->exact_match && second->exact_match) {
        return 1;
    }

    return rc;
}

// Sorts a level, recursively, and cuts off its regex, named and unnamed
// locations: regex ones become the level's array, named ones the server's.
static zlv_int_t
zlv_http_split_locations(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf,
                         zlv_http_core_loc_conf_t *pclcf)
{
    zlv_queue_t *locations = pclcf->locations;

    if (locations == nullptr) {
        return ZLV_OK;
    }

    zlv_queue_sort(locations, zlv_http_location_order);

    zlv_queue_t *named = nullptr;
    zlv_queue_t *regex = nullptr;
    zlv_uint_t n = 0;
    zlv_uint_t r = 0;
    zlv_queue_t *q;

    for (q = zlv_queue_head(locations); q != zlv_queue_sentinel(locations); q = zlv_queue_next(q)) {
        zlv_http_core_loc_conf_t *clcf = zlv_http_queue_location(q);

        // Nested levels are split with no server, as only a server can own named locations. Doing
        // this inside the loop makes every nested queue ready before the tree is built from the
        // top.
        if (zlv_http_split_locations(cf, nullptr, clcf) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (clcf->regex) {
            r++;
            if (regex == nullptr) {
                regex = q;
            }
            continue;
        }

        if (clcf->named) {
            n++;
            if (named == nullptr) {
                named = q;
            }
            continue;
        }

        // Unnamed locations sort last, so everything from here on is unnamed and the walk can
        // stop; q stays at the first of them for the cut below.
        if (clcf->noname) {
            break;
        }
    }

    zlv_queue_t tail;

    // The cuts go from the back to the front: unnamed, then named, then regex. Each run therefore
    // reaches to the sentinel when its turn comes, and the copying loops need no other end test.
    // Only exact and prefix locations stay in the queue.
    if (q != zlv_queue_sentinel(locations)) {
        zlv_queue_split(locations, q, &tail);
    }

    if (named) {
        // Named locations are refused below the server level.
        assert(cscf != nullptr);
        if (cscf == nullptr) {
            return ZLV_ERROR;
        }

        // One extra slot holds the null pointer that ends the array, as no count is stored next to
        // it. The array lives in the permanent pool, unlike the queue elements it is filled from.
        auto **clcfp = (zlv_http_core_loc_conf_t **) zlv_palloc(
            cf->pool, (n + 1) * sizeof(zlv_http_core_loc_conf_t *));
        if (clcfp == nullptr) {
            return ZLV_ERROR;
        }

        cscf->named_locations = clcfp;

        for (q = named; q != zlv_queue_sentinel(locations); q = zlv_queue_next(q)) {
            *(clcfp++) = ((zlv_http_location_queue_t *) q)->exact;
        }

        *clcfp = nullptr;

        zlv_queue_split(locations, named, &tail);
    }

    if (regex) {
        auto **clcfp = (zlv_http_core_loc_conf_t **) zlv_palloc(
            cf->pool, (r + 1) * sizeof(zlv_http_core_loc_conf_t *));
        if (clcfp == nullptr) {
            return ZLV_ERROR;
        }

        pclcf->regex_locations = clcfp;

        for (q = regex; q != zlv_queue_sentinel(locations); q = zlv_queue_next(q)) {
            *(clcfp++) = ((zlv_http_location_queue_t *) q)->exact;
        }

        *clcfp = nullptr;

        zlv_queue_split(locations, regex, &tail);
    }

    return ZLV_OK;
}

// Joins "= /a" and "/a" into one element that carries both pointers, so the tree gets one node per
// name. The queue must be sorted, since only neighbours are compared.
static zlv_int_t
zlv_http_join_exact_locations(zlv_conf_t *cf, zlv_queue_t *locations)
{
    zlv_queue_t *q = zlv_queue_head(locations);

    while (q != zlv_queue_last(locations)) {
        zlv_queue_t *x = zlv_queue_next(q);

        auto *lq = (zlv_http_location_queue_t *) q;
        auto *lx = (zlv_http_location_queue_t *) x;

        if (lq->name->len == lx->name->len
            && zlv_filename_cmp(lq->name->data, lx->name->data, lx->name->len) == 0)
        {
            // Two exact or two prefix locations of one name are an error. This also catches a
            // second prefix twin after a join, because the joined element then has `inclusive`
            // set.
            if ((lq->exact && lx->exact) || (lq->inclusive && lx->inclusive)) {
                zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "duplicate location \"%V\" in %s:%ui",
                              lx->name, lx->file_name, lx->line);
                return ZLV_ERROR;
            }

            // The exact location is first, so only its prefix pointer is missing. q is not
            // advanced after the removal, so the joined element is compared with its new neighbour
            // as well.
            lq->inclusive = lx->inclusive;

            zlv_queue_remove(x);

            continue;
        }

        q = zlv_queue_next(q);
    }

    return ZLV_OK;
}

// Moves, for every prefix location, the run of following locations whose
// names extend its name into its own list, and does the same inside each
// list.
static void
zlv_http_nest_prefix_locations(zlv_queue_t *locations, zlv_queue_t *q)
{
    zlv_queue_t tail;

    while (q != zlv_queue_sentinel(locations) && q != zlv_queue_last(locations)) {
        auto *lq = (zlv_http_location_queue_t *) q;

        // An exact location that has no prefix twin matches just its own name, so nothing is
        // nested under it.
        if (lq->inclusive == nullptr) {
            q = zlv_queue_next(q);
            continue;
        }

        size_t len = lq->name->len;
        u_char *name = lq->name->data;
        zlv_queue_t *x;

        // Finds the end of the run; sorting guarantees that all names starting with this one
        // follow it directly. The comparison is by bytes and not by path segments, so "/im" also
        // takes "/image".
        for (x = zlv_queue_next(q); x != zlv_queue_sentinel(locations); x = zlv_queue_next(x)) {
            auto *lx = (zlv_http_location_queue_t *) x;

            if (len > lx->name->len || zlv_filename_cmp(name, lx->name->data, len) != 0) {
                break;
            }
        }

        zlv_queue_t *first = zlv_queue_next(q);

        if (first == x) {
            q = x;
            continue;
        }

        // The queue can only be cut in two, so everything after q moves into its list first, and
        // the part from x on is then cut off and put back. For "/", "/a", "/a/b", "/c", the node
        // "/" takes all three others; inside its list "/a" first takes "/a/b" and "/c" and then
        // returns "/c".
        zlv_queue_split(locations, first, &tail);
        zlv_queue_add(&lq->list, &tail);

        if (x != zlv_queue_sentinel(locations)) {
            zlv_queue_split(&lq->list, x, &tail);
            zlv_queue_add(locations, &tail);
        }

        // Nested names are strictly longer, so this recursion is bounded by
        // the length of a name, not by the number of locations.
        zlv_http_nest_prefix_locations(&lq->list, zlv_queue_head(&lq->list));

        q = x;
    }
}

// The middle element becomes the node; the halves become its subtrees and
// its own list the tree of names that continue its name.
static zlv_http_location_tree_node_t *
zlv_http_location_tree_from_queue(zlv_conf_t *cf, zlv_queue_t *locations, size_t prefix)
{
    // Taking the middle of a sorted queue keeps the tree balanced, so a lookup needs about log2 of
    // the number of names at one level. The queue is consumed: after the call its elements are
    // spread over shorter queues. It must not be empty.
    zlv_queue_t *q = zlv_queue_middle(locations);
    auto *lq = (zlv_http_location_queue_t *) q;

    assert(lq->name->len >= prefix);
    size_t len = lq->name->len - prefix;

    // Words are at most one read window long; a node length is 16 bits.
    assert(len <= 0xffff);
    if (len > 0xffff) {
        return nullptr;
    }

    auto *node = (zlv_http_location_tree_node_t *) zlv_palloc(
        cf->pool, offsetof(zlv_http_location_tree_node_t, name) + len);
    if (node == nullptr) {
        return nullptr;
    }

    node->left = nullptr;
    node->right = nullptr;
    node->tree = nullptr;
    node->exact = lq->exact;
    node->inclusive = lq->inclusive;

    node->auto_redirect = (u_char) ((lq->exact && lq->exact->auto_redirect)
                                    || (lq->inclusive && lq->inclusive->auto_redirect));

    node->len = (uint16_t) len;
    zlv_memcpy(node->name, &lq->name->data[prefix], len);

    zlv_queue_t tail;

    // `locations` keeps the names before q, and the tail starts with q itself. q must be removed
    // before the right half is built, or it would be placed in the tree a second time.
    zlv_queue_split(locations, q, &tail);

    if (!zlv_queue_empty(locations)) {
        node->left = zlv_http_location_tree_from_queue(cf, locations, prefix);
        if (node->left == nullptr) {
            return nullptr;
        }
    }

    zlv_queue_remove(q);

    if (!zlv_queue_empty(&tail)) {
        node->right = zlv_http_location_tree_from_queue(cf, &tail, prefix);
        if (node->right == nullptr) {
            return nullptr;
        }
    }

    // The names in this list share the node's full name, so prefix + len bytes are dropped from
    // each. Under "/" and its child "a", the location "/a/b" is built with prefix 2 and its node
    // stores only "/b".
    if (!zlv_queue_empty(&lq->list)) {
        node->tree = zlv_http_location_tree_from_queue(cf, &lq->list, prefix + len);
        if (node->tree == nullptr) {
            return nullptr;
        }
    }

    return node;
}

// Builds the tree of one level and of all levels inside it. A level with no queue, or with one
// that splitting left empty, gets no tree and is not an error.
static zlv_int_t
zlv_http_build_location_tree(zlv_conf_t *cf, zlv_http_core_loc_conf_t *pclcf)
{
    zlv_queue_t *locations = pclcf->locations;

    if (locations == nullptr || zlv_queue_empty(locations)) {
        return ZLV_OK;
    }

    // The nested levels are handled before joining and nesting, while each location still has an
    // element of its own in this queue. Joining removes elements and nesting moves them into other
    // lists, so this walk would then miss some locations.
    for (zlv_queue_t *q = zlv_queue_head(locations); q != zlv_queue_sentinel(locations);
         q = zlv_queue_next(q))
    {
        if (zlv_http_build_location_tree(cf, zlv_http_queue_location(q)) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (zlv_http_join_exact_locations(cf, locations) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_http_nest_prefix_locations(locations, zlv_queue_head(locations));

    pclcf->static_locations = zlv_http_location_tree_from_queue(cf, locations, 0);
    if (pclcf->static_locations == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// --- phases and the request-header hash ---

static zlv_int_t
zlv_http_init_phases(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf)
{
    struct {
        zlv_uint_t phase;
        zlv_uint_t n;
    } const lists[] = {
        {ZLV_HTTP_POST_READ_PHASE, 1}, {ZLV_HTTP_SERVER_REWRITE_PHASE, 1},
        {ZLV_HTTP_REWRITE_PHASE, 1},   {ZLV_HTTP_PREACCESS_PHASE, 1},
        {ZLV_HTTP_ACCESS_PHASE, 2},    {ZLV_HTTP_PRECONTENT_PHASE, 2},
        {ZLV_HTTP_CONTENT_PHASE, 4},   {ZLV_HTTP_LOG_PHASE, 1},
    };

    // The numbers above are only starting capacities; the arrays grow as modules register. Phases
    // missing from the list take no handlers: their entries in the flat array are built in or
    // absent.
    for (const auto &l : lists) {
        if (zlv_array_init(&cmcf->phases[l.phase].handlers, cf->pool, l.n,
                           sizeof(zlv_http_handler_pt))
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// To be called between zlv_http_init_phases and zlv_http_init_phase_handlers, that is, from a
// postconfiguration hook. The order of calls matters: within a phase, the handler added last is
// placed first in the flat array.
zlv_int_t
zlv_http_add_phase_handler(zlv_conf_t *cf, zlv_uint_t phase, zlv_http_handler_pt handler)
{
    assert(phase < ZLV_HTTP_PHASES);

    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    zlv_array_t *handlers = &cmcf->phases[phase].handlers;

    // Only the phases zlv_http_init_phases gave a list take handlers.
    assert(handlers->size == sizeof(zlv_http_handler_pt));

    auto *h = (zlv_http_handler_pt *) zlv_array_push(handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = handler;

    return ZLV_OK;
}

// Builds the lookup from a lower-cased request-header name to its row in zlv_http_headers_in. The
// key array is temporary, but the hash values point at the rows themselves, and a row with an
// empty name ends the table.
static zlv_int_t
zlv_http_init_headers_in_hash(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf)
{
    zlv_array_t headers_in;

    if (zlv_array_init(&headers_in, cf->temp_pool, 32, sizeof(zlv_hash_key_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    for (zlv_http_header_t *header = zlv_http_headers_in; header->name.len; header++) {
        auto *hk = (zlv_hash_key_t *) zlv_array_push(&headers_in);
        if (hk == nullptr) {
            return ZLV_ERROR;
        }

        hk->key = header->name;
        // Hashed with the lower-casing function also named in hash.key below; a lookup must hash
        // the same way, or it would search the wrong bucket.
        hk->key_hash = zlv_hash_key_lc(header->name.data, header->name.len);
        hk->value = header;
    }

    zlv_hash_init_t hash;

    hash.hash = &cmcf->headers_in_hash;
    hash.key = zlv_hash_key_lc;
    hash.max_size = 512;
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) "headers_in_hash";
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    if (zlv_hash_init(&hash, (zlv_hash_key_t *) headers_in.elts, headers_in.nelts) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Flattens the phase lists into one array: per phase its handlers from
// the last registered to the first, each entry pointing at the first
// entry of the next phase; find-config, post-rewrite and post-access get
// one built-in entry each (the last two only when their phase before has
// handlers).
static zlv_int_t
zlv_http_init_phase_handlers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf)
{
    cmcf->phase_engine.server_rewrite_index = (zlv_uint_t) -1;
    cmcf->phase_engine.location_rewrite_index = (zlv_uint_t) -1;

    zlv_uint_t use_rewrite = cmcf->phases[ZLV_HTTP_REWRITE_PHASE].handlers.nelts ? 1 : 0;
    zlv_uint_t use_access = cmcf->phases[ZLV_HTTP_ACCESS_PHASE].handlers.nelts ? 1 : 0;

    // This count must match the entries written below exactly, since it sizes the array and the
    // assertion at the end compares the two. The log phase is left out: its handlers stay in their
    // list and do not join the flat array.
    zlv_uint_t n = 1 /* find config */ + use_rewrite + use_access;

    for (zlv_uint_t i = 0; i < ZLV_HTTP_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    // One more, zero-filled, entry ends the array.
    auto *ph = (zlv_http_phase_handler_t *) zlv_pcalloc(cf->pool,
                                                        (n + 1) * sizeof(zlv_http_phase_handler_t));
    if (ph == nullptr) {
        return ZLV_ERROR;
    }

    cmcf->phase_engine.handlers = ph;

    zlv_http_phase_handler_t *end = ph + n;
    // From here `n` is the index of the next entry to write, while `ph` points at it. They part
    // only between the access handlers and the post-access entry, where n has already counted the
    // latter.
    zlv_uint_t find_config_index = 0;
    n = 0;

    for (zlv_uint_t i = 0; i < ZLV_HTTP_LOG_PHASE; i++) {
        auto *h = (zlv_http_handler_pt *) cmcf->phases[i].handlers.elts;
        zlv_http_phase_handler_pt checker;

        switch (i) {
        case ZLV_HTTP_SERVER_REWRITE_PHASE:
            if (cmcf->phase_engine.server_rewrite_index == (zlv_uint_t) -1) {
                cmcf->phase_engine.server_rewrite_index = n;
            }
            checker = zlv_http_core_rewrite_phase;
            break;

        // The entry written here is what the post-rewrite entry points back to, so that a
        // rewritten URI can be matched against the locations again.
        case ZLV_HTTP_FIND_CONFIG_PHASE:
            find_config_index = n;
            ph->checker = zlv_http_core_find_config_phase;
            n++;
            ph++;
            continue;

        case ZLV_HTTP_REWRITE_PHASE:
            if (cmcf->phase_engine.location_rewrite_index == (zlv_uint_t) -1) {
                cmcf->phase_engine.location_rewrite_index = n;
            }
            checker = zlv_http_core_rewrite_phase;
            break;

        case ZLV_HTTP_POST_REWRITE_PHASE:
            if (use_rewrite) {
                ph->checker = zlv_http_core_post_rewrite_phase;
                ph->next = find_config_index;
                n++;
                ph++;
            }
            continue;

        case ZLV_HTTP_ACCESS_PHASE:
            checker = zlv_http_core_access_phase;
            // The post-access entry is counted first: access handlers
            // that allow jump past it.
            n += use_access;
            break;

        // n is not raised here, as the access case already counted this entry. With two access
        // handlers starting at index 5, n goes to 6 and then to 8: the handlers at 5 and 6 get
        // next = 8, this entry sits at 7 and its next is 8 too.
        case ZLV_HTTP_POST_ACCESS_PHASE:
            if (use_access) {
                ph->checker = zlv_http_core_post_access_phase;
                ph->next = n;
                ph++;
            }
            continue;

        case ZLV_HTTP_CONTENT_PHASE:
            checker = zlv_http_core_content_phase;
            break;

        default:
            checker = zlv_http_core_generic_phase;
        }

        zlv_uint_t nh = cmcf->phases[i].handlers.nelts;
        // Advanced before the loop, so `next` in every entry of this phase is the first index
        // after the phase and a checker can skip the remaining handlers in one step.
        n += nh;

        for (zlv_uint_t j = nh; j > 0; j--) {
            ph->checker = checker;
            ph->handler = h[j - 1];
            ph->next = n;
            ph++;
        }
    }

    assert(ph == end);
    (void) end;

    return ZLV_OK;
}

// --- listen addresses ---

static zlv_int_t
zlv_http_add_server(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf, zlv_http_conf_addr_t *addr)
{
    // The address record is zeroed when it is created, so null elements mean that no server has
    // joined yet. The same server may not join twice: two equal listens in one server block are
    // refused here.
    if (addr->servers.elts == nullptr) {
        if (zlv_array_init(&addr->servers, cf->temp_pool, 4, sizeof(zlv_http_core_srv_conf_t *))
            != ZLV_OK) {
            return ZLV_ERROR;
        }

    } else {
        auto **server = (zlv_http_core_srv_conf_t **) addr->servers.elts;

        for (zlv_uint_t i = 0; i < addr->servers.nelts; i++) {
            if (server[i] == cscf) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "a duplicate listen %V",
                                   &addr->opt.addr_text);
                return ZLV_ERROR;
            }
        }
    }

    auto **server = (zlv_http_core_srv_conf_t **) zlv_array_push(&addr->servers);
    if (server == nullptr) {
        return ZLV_ERROR;
    }

    *server = cscf;

    return ZLV_OK;
}

// Packs the three protocol flags into a mask from 0 to 7, so that two listens can be compared with
// bit operations. TLS together with HTTP/2, for example, gives 2 | 4 = 6.
static inline zlv_uint_t
zlv_http_listen_protocols(const zlv_http_listen_opt_t *opt)
{
    return (opt->proxy_protocol ? ZLV_HTTP_PROTO_PROXY : 0) | (opt->ssl ? ZLV_HTTP_PROTO_SSL : 0)
           | (opt->http2 ? ZLV_HTTP_PROTO_HTTP2 : 0);
}

// Adds the first listen of an address. Its server becomes the default server even without the
// default flag; opt.default_server records only an explicit choice, so a later listen may still
// claim the role.
static zlv_int_t
zlv_http_add_conf_addr(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf, zlv_http_conf_port_t *port,
                       zlv_http_listen_opt_t *lsopt)
{
    if (port->addrs.elts == nullptr) {
        if (zlv_array_init(&port->addrs, cf->temp_pool, 4, sizeof(zlv_http_conf_addr_t)) != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    auto *addr = (zlv_http_conf_addr_t *) zlv_array_push(&port->addrs);
    if (addr == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memzero(addr, sizeof(zlv_http_conf_addr_t));

    addr->opt = *lsopt;

    // The first listen's protocols are what a later listen of the address
    // is compared with.
    addr->protocols = zlv_http_listen_protocols(lsopt) & 7;
    addr->protocols_set = 1;

    addr->default_server = cscf;

    return zlv_http_add_server(cf, cscf, addr);
}

// A listen on an address the port already has: the server joins it, and
// the options, the default server and the protocols are reconciled.
static zlv_int_t
zlv_http_join_conf_addr(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf, zlv_http_conf_addr_t *addr,
                        zlv_http_listen_opt_t *lsopt)
{
    if (zlv_http_add_server(cf, cscf, addr) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Both are read before the options may be replaced below. Otherwise an earlier explicit
    // default server and the protocols gathered so far would be lost with the old options.
    unsigned default_server = addr->opt.default_server;
    zlv_uint_t prev = zlv_http_listen_protocols(&addr->opt);
    zlv_uint_t protocols = zlv_http_listen_protocols(lsopt);

    // Socket options may be given in one listen per address only. The first listen that sets any
    // replaces the whole option record, whether or not listens without options came before it.
    if (lsopt->set) {
        if (addr->opt.set) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate listen options for %V",
                               &addr->opt.addr_text);
            return ZLV_ERROR;
        }

        addr->opt = *lsopt;
    }

    if (lsopt->default_server) {
        if (default_server) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "a duplicate default server for %V",
                               &addr->opt.addr_text);
            return ZLV_ERROR;
        }

        default_server = 1;
        addr->default_server = cscf;
    }

    bool warn;

    // The union tells which side has a flag that the other lacks. A plain listen followed by one
    // with TLS has prev = 0 and protocols = 2, so a flag is added and the union equals the new
    // mask, which alone gives no warning. PROXY followed by TLS has 1 and 2; the union 3 differs
    // from both, so a warning is given.
    if ((protocols | prev) != prev) {
        // The new listen adds a protocol.
        warn = (addr->opt.set && !lsopt->set) || addr->protocols_changed
               || (protocols | prev) != protocols;

        addr->protocols = prev & 7;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else if ((protocols | prev) != protocols) {
        // It lacks one and adds none.
        warn = lsopt->set || (addr->protocols_set && protocols != addr->protocols);

        addr->protocols = protocols & 7;
        addr->protocols_set = 1;
        addr->protocols_changed = 1;

    } else {
        warn = (lsopt->set && addr->protocols_changed)
               || (addr->protocols_set && protocols != addr->protocols);

        addr->protocols = protocols & 7;
        addr->protocols_set = 1;
    }

    if (warn) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "protocol options redefined for %V",
                           &addr->opt.addr_text);
    }

    // One socket serves all servers of the address, so it ends up with every protocol that any of
    // its listens asked for. The warning does not change this result.
    zlv_uint_t all = prev | protocols;

    addr->opt.default_server = default_server;
    addr->opt.proxy_protocol = (all & ZLV_HTTP_PROTO_PROXY) ? 1 : 0;
    addr->opt.ssl = (all & ZLV_HTTP_PROTO_SSL) ? 1 : 0;
    addr->opt.http2 = (all & ZLV_HTTP_PROTO_HTTP2) ? 1 : 0;

    return ZLV_OK;
}

// Files a listen under its port and then under its address. A port entry is identified by number,
// socket type and address family together, so the same number in IPv4 and IPv6 makes two entries,
// each with its own wildcard handling later.
zlv_int_t
zlv_http_add_listen(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf, zlv_http_listen_opt_t *lsopt)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    if (cmcf->ports == nullptr) {
        cmcf->ports = zlv_array_create(cf->temp_pool, 2, sizeof(zlv_http_conf_port_t));
        if (cmcf->ports == nullptr) {
            return ZLV_ERROR;
        }
    }

    w32_sockaddr *sa = &lsopt->sockaddr.sockaddr;
    zlv_in_port_t p = zlv_inet_get_port(sa);

    auto *port = (zlv_http_conf_port_t *) cmcf->ports->elts;

    for (zlv_uint_t i = 0; i < cmcf->ports->nelts; i++) {
        if (p != port[i].port || lsopt->type != port[i].type || sa->sa_family != port[i].family) {
            continue;
        }

        auto *addr = (zlv_http_conf_addr_t *) port[i].addrs.elts;

        for (zlv_uint_t a = 0; a < port[i].addrs.nelts; a++) {
            if (zlv_cmp_sockaddr(sa, lsopt->socklen, &addr[a].opt.sockaddr.sockaddr,
                                 addr[a].opt.socklen, 0)
                == ZLV_OK)
            {
                return zlv_http_join_conf_addr(cf, cscf, &addr[a], lsopt);
            }
        }

        return zlv_http_add_conf_addr(cf, cscf, &port[i], lsopt);
    }

    auto *np = (zlv_http_conf_port_t *) zlv_array_push(cmcf->ports);
    if (np == nullptr) {
        return ZLV_ERROR;
    }

    np->family = sa->sa_family;
    np->type = lsopt->type;
    np->port = p;
    // Fields of a pushed array element are not assumed to be zero. The null pointer tells
    // zlv_http_add_conf_addr to create the address array, and every port entry has at least one
    // address after that call.
    np->addrs.elts = nullptr;
    np->addrs.nelts = 0;

    return zlv_http_add_conf_addr(cf, cscf, np, lsopt);
}

static int
zlv_http_wildcard_name_order(const void *one, const void *two)
{
    auto *first = (const zlv_hash_key_t *) one;
    auto *second = (const zlv_hash_key_t *) two;

    return (int) zlv_dns_strcmp(first->key.data, second->key.data);
}

// The exact, head-wildcard and tail-wildcard hashes and the regex list of
// one address, from the names of its servers in server order.
static zlv_int_t
zlv_http_server_names(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf, zlv_http_conf_addr_t *addr)
{
    zlv_hash_keys_arrays_t ha;
    zlv_memzero(&ha, sizeof(zlv_hash_keys_arrays_t));

    // A pool of its own for the working arrays, destroyed on every path at `done`. What must
    // survive is allocated from cf->pool.
    ha.temp_pool = zlv_create_pool(16384, cf->log);
    if (ha.temp_pool == nullptr) {
        return ZLV_ERROR;
    }

    ha.pool = cf->pool;

    zlv_int_t result = ZLV_ERROR;
    zlv_uint_t regex = 0;
    zlv_hash_init_t hash;

    auto **cscfp = (zlv_http_core_srv_conf_t **) addr->servers.elts;

    if (zlv_hash_keys_array_init(&ha, ZLV_HASH_LARGE) != ZLV_OK) {
        goto done;
    }

    for (zlv_uint_t s = 0; s < addr->servers.nelts; s++) {
        auto *name = (zlv_http_server_name_t *) cscfp[s]->server_names.elts;

        for (zlv_uint_t n = 0; n < cscfp[s]->server_names.nelts; n++) {
            // Expressions can't be hashed. They are only counted here, and copied further down
            // once the size of their array is known.
            if (name[n].regex) {
                regex++;
                continue;
            }

            zlv_int_t rc =
                zlv_hash_add_key(&ha, &name[n].name, name[n].server, ZLV_HASH_WILDCARD_KEY);

            // The three failures differ: an allocation error ends quietly, a malformed name is
            // fatal with a message, and a name already taken on this address only warns. In the
            // last case the server listed earlier keeps the name.
            if (rc == ZLV_ERROR) {
                goto done;
            }

            if (rc == ZLV_DECLINED) {
                zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                              "invalid server name or wildcard \"%V\" on %V", &name[n].name,
                              &addr->opt.addr_text);
                goto done;
            }

            if (rc == ZLV_BUSY) {
                zlv_log_error(ZLV_LOG_WARN, cf->log, 0,
                              "conflicting server name \"%V\" on %V, ignored", &name[n].name,
                              &addr->opt.addr_text);
            }
        }
    }

    hash.key = zlv_hash_key_lc;
    hash.max_size = cmcf->server_names_hash_max_size;
    hash.bucket_size = cmcf->server_names_hash_bucket_size;
    hash.name = (char *) "server_names_hash";
    hash.pool = cf->pool;

    if (ha.keys.nelts) {
        hash.hash = &addr->hash;
        hash.temp_pool = nullptr;

        if (zlv_hash_init(&hash, (zlv_hash_key_t *) ha.keys.elts, ha.keys.nelts) != ZLV_OK) {
            goto done;
        }
    }

    // Sorting puts names with a common beginning next to each other before the wildcard hash is
    // built. Here the builder makes the hash record itself, so hash.hash is cleared first and read
    // back after the call, and it needs a temporary pool for its work.
    if (ha.dns_wc_head.nelts) {
        zlv_qsort(ha.dns_wc_head.elts, (size_t) ha.dns_wc_head.nelts, sizeof(zlv_hash_key_t),
                  zlv_http_wildcard_name_order);

        hash.hash = nullptr;
        hash.temp_pool = ha.temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) ha.dns_wc_head.elts,
                                   ha.dns_wc_head.nelts)
            != ZLV_OK)
        {
            goto done;
        }

        addr->wc_head = (zlv_hash_wildcard_t *) hash.hash;
    }

    if (ha.dns_wc_tail.nelts) {
        zlv_qsort(ha.dns_wc_tail.elts, (size_t) ha.dns_wc_tail.nelts, sizeof(zlv_hash_key_t),
                  zlv_http_wildcard_name_order);

        hash.hash = nullptr;
        hash.temp_pool = ha.temp_pool;

        if (zlv_hash_wildcard_init(&hash, (zlv_hash_key_t *) ha.dns_wc_tail.elts,
                                   ha.dns_wc_tail.nelts)
            != ZLV_OK)
        {
            goto done;
        }

        addr->wc_tail = (zlv_hash_wildcard_t *) hash.hash;
    }

    // The copies keep the order of the servers and of the names within each server, so expressions
    // can be tried in the order of the configuration. The second walk uses the same condition as
    // the count above, and the assertion holds the two together.
    if (regex) {
        addr->nregex = regex;
        addr->regex =
            (zlv_http_server_name_t *) zlv_palloc(cf->pool, regex * sizeof(zlv_http_server_name_t));
        if (addr->regex == nullptr) {
            goto done;
        }

        zlv_uint_t i = 0;

        for (zlv_uint_t s = 0; s < addr->servers.nelts; s++) {
            auto *name = (zlv_http_server_name_t *) cscfp[s]->server_names.elts;

            for (zlv_uint_t n = 0; n < cscfp[s]->server_names.nelts; n++) {
                if (name[n].regex) {
                    addr->regex[i++] = name[n];
                }
            }
        }

        assert(i == regex);
    }

    result = ZLV_OK;

done:

    zlv_destroy_pool(ha.temp_pool);

    return result;
}

// A wildcard address goes last; explicitly bound ones go first.
static zlv_int_t
zlv_http_conf_addr_order(const void *one, const void *two)
{
    auto *first = (const zlv_http_conf_addr_t *) one;
    auto *second = (const zlv_http_conf_addr_t *) two;

    // zlv_http_init_listening depends on this order: it looks for the wildcard only in the last
    // place, and each wildcard table must start with the addresses that have no socket of their
    // own.
    if (first->opt.wildcard != second->opt.wildcard) {
        return first->opt.wildcard ? 1 : -1;
    }

    if (first->opt.bind != second->opt.bind) {
        return first->opt.bind ? -1 : 1;
    }

    return 0;
}

// Turns one address into a listening record. Settings that are needed before any request names a
// virtual server, such as the pool size and the error log, come from the address's default server.
static zlv_listening_t *
zlv_http_add_listening(zlv_conf_t *cf, zlv_http_conf_addr_t *addr)
{
    zlv_listening_t *ls = zlv_create_listening(cf, &addr->opt.sockaddr.sockaddr, addr->opt.socklen);
    if (ls == nullptr) {
        return nullptr;
    }

    ls->addr_ntop = 1;

    ls->handler = zlv_http_init_connection;

    zlv_http_core_srv_conf_t *cscf = addr->default_server;
    ls->pool_size = cscf->connection_pool_size;

    zlv_http_core_loc_conf_t *clcf = zlv_http_core_loc(cscf->ctx->loc_conf);

    ls->logp = clcf->error_log;
    ls->log.data = &ls->addr_text;
    ls->log.handler = zlv_accept_log_error;

    // The first request bytes can come with the accept itself.
    void ***events = (void ***) cf->cycle->conf_ctx[zlv_events_module.index];

    // The events configuration may be absent at this point, so every step to it is tested. The
    // flag is compared with 1 rather than tested for non-zero, so no other value switches the
    // early read on.
    if (events && *events) {
        auto *iocf = (zlv_iocp_conf_t *) (*events)[zlv_iocp_module.ctx_index];

        if (iocf && iocf->acceptex_read == 1) {
            ls->post_accept_buffer_size = cscf->client_header_buffer_size;
        }
    }

    ls->backlog = addr->opt.backlog;
    ls->rcvbuf = addr->opt.rcvbuf;
    ls->sndbuf = addr->opt.sndbuf;

    ls->keepalive = addr->opt.so_keepalive;
    ls->ipv6only = addr->opt.ipv6only;
    ls->wildcard = addr->opt.wildcard;
    ls->type = addr->opt.type;

    return ls;
}

// Names are worth a table only when there is something to tell apart.
static zlv_http_virtual_names_t *
zlv_http_virtual_names(zlv_conf_t *cf, zlv_http_conf_addr_t *addr, zlv_int_t *rc)
{
    *rc = ZLV_OK;

    // Returns nullptr with *rc set to ZLV_OK when there are no names, so a null result alone is
    // not a failure; the caller has to look at *rc. Connections to such an address go to the
    // default server without a name lookup.
    if (addr->hash.buckets == nullptr
        && (addr->wc_head == nullptr || addr->wc_head->hash.buckets == nullptr)
        && (addr->wc_tail == nullptr || addr->wc_tail->hash.buckets == nullptr)
        && addr->nregex == 0)
    {
        return nullptr;
    }

    auto *vn = (zlv_http_virtual_names_t *) zlv_palloc(cf->pool, sizeof(zlv_http_virtual_names_t));
    if (vn == nullptr) {
        *rc = ZLV_ERROR;
        return nullptr;
    }

    vn->names.hash = addr->hash;
    vn->names.wc_head = addr->wc_head;
    vn->names.wc_tail = addr->wc_tail;
    vn->nregex = addr->nregex;
    vn->regex = addr->regex;

    return vn;
}

// Copies into the permanent record what a connection needs from the temporary address entry. The
// result passes on the status of the name table, the only step here that can fail.
static zlv_int_t
zlv_http_fill_addr_conf(zlv_conf_t *cf, zlv_http_addr_conf_t *conf, zlv_http_conf_addr_t *addr)
{
    zlv_int_t rc;

    conf->default_server = addr->default_server;
    conf->ssl = addr->opt.ssl;
    conf->http2 = addr->opt.http2;
    conf->proxy_protocol = addr->opt.proxy_protocol;
    conf->virtual_names = zlv_http_virtual_names(cf, addr, &rc);

    return rc;
}

// Builds the IPv4 table of one socket from the first naddrs entries of `addr`. The order is kept,
// which leaves a wildcard entry last, where it can serve any address not listed before it.
static zlv_int_t
zlv_http_add_addrs(zlv_conf_t *cf, zlv_http_port_t *hport, zlv_http_conf_addr_t *addr)
{
    auto *addrs =
        (zlv_http_in_addr_t *) zlv_pcalloc(cf->pool, hport->naddrs * sizeof(zlv_http_in_addr_t));
    if (addrs == nullptr) {
        return ZLV_ERROR;
    }

    hport->addrs = addrs;

    for (zlv_uint_t i = 0; i < hport->naddrs; i++) {
        addrs[i].addr = addr[i].opt.sockaddr.sockaddr_in.sin_addr.s_addr;

        if (zlv_http_fill_addr_conf(cf, &addrs[i].conf, &addr[i]) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// The IPv6 counterpart; it differs only in the element type and the address member. Both tables
// are stored in the same hport->addrs pointer, so a reader has to choose the element type by the
// socket's address family.
static zlv_int_t
zlv_http_add_addrs6(zlv_conf_t *cf, zlv_http_port_t *hport, zlv_http_conf_addr_t *addr)
{
    auto *addrs6 =
        (zlv_http_in6_addr_t *) zlv_pcalloc(cf->pool, hport->naddrs * sizeof(zlv_http_in6_addr_t));
    if (addrs6 == nullptr) {
        return ZLV_ERROR;
    }

    hport->addrs = addrs6;

    for (zlv_uint_t i = 0; i < hport->naddrs; i++) {
        addrs6[i].addr6 = addr[i].opt.sockaddr.sockaddr_in6.sin6_addr;

        if (zlv_http_fill_addr_conf(cf, &addrs6[i].conf, &addr[i]) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_http_init_listening(zlv_conf_t *cf, zlv_http_conf_port_t *port)
{
    auto *addr = (zlv_http_conf_addr_t *) port->addrs.elts;
    zlv_uint_t last = port->addrs.nelts;

    // With a wildcard, only explicitly bound addresses get sockets of
    // their own; the wildcard socket answers for the rest.
    bool bind_wildcard = false;

    // The wildcard is marked as bound so that the loop below does not skip it. The index is valid
    // because a port entry always has at least one address.
    if (addr[last - 1].opt.wildcard) {
        addr[last - 1].opt.bind = 1;
        bind_wildcard = true;
    }

    zlv_uint_t i = 0;

    // Example with A bound, B and C unbound, and a wildcard, in that sorted order. A gets a socket
    // with a table of one. B and C are skipped, which raises i to 2, and the wildcard gets a
    // socket whose table lists B, C and itself. Without a wildcard nothing is skipped, and every
    // address has its own socket and a table of one.
    while (i < last) {
        if (bind_wildcard && !addr[i].opt.bind) {
            i++;
            continue;
        }

        zlv_listening_t *ls = zlv_http_add_listening(cf, &addr[i]);
        if (ls == nullptr) {
            return ZLV_ERROR;
        }

        auto *hport = (zlv_http_port_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_port_t));
        if (hport == nullptr) {
            return ZLV_ERROR;
        }

        ls->servers = hport;

        // The skipped addresses, then the one that got the socket.
        hport->naddrs = i + 1;

        zlv_int_t rc = (ls->sockaddr->sa_family == W32_AF_INET6)
                           ? zlv_http_add_addrs6(cf, hport, addr)
                           : zlv_http_add_addrs(cf, hport, addr);
        if (rc != ZLV_OK) {
            return ZLV_ERROR;
        }

        // Moving the base and shortening the count drops one entry from the front, so the index i
        // stands for the entry after the one just handled. After a socket made at i = 0 the next
        // table starts cleanly; after the wildcard, i equals last and the loop ends.
        addr++;
        last--;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_http_optimize_servers(zlv_conf_t *cf, zlv_http_core_main_conf_t *cmcf, zlv_array_t *ports)
{
    // No listen was registered at all, so there is nothing to open.
    if (ports == nullptr) {
        return ZLV_OK;
    }

    auto *port = (zlv_http_conf_port_t *) ports->elts;

    for (zlv_uint_t p = 0; p < ports->nelts; p++) {
        zlv_sort(port[p].addrs.elts, (size_t) port[p].addrs.nelts, sizeof(zlv_http_conf_addr_t),
                 zlv_http_conf_addr_order);

        auto *addr = (zlv_http_conf_addr_t *) port[p].addrs.elts;

        for (zlv_uint_t a = 0; a < port[p].addrs.nelts; a++) {
            // With one server there is nothing to choose by name, so the tables are skipped. The
            // exception is a default server with captures: its expression must still be run
            // against the name to fill them in.
            if (addr[a].servers.nelts > 1 || addr[a].default_server->captures) {
                if (zlv_http_server_names(cf, cmcf, &addr[a]) != ZLV_OK) {
                    return ZLV_ERROR;
                }
            }
        }

        // Has to follow the name tables, since it copies their pointers from the address entries
        // into the permanent records.
        if (zlv_http_init_listening(cf, &port[p]) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// --- MIME-type lists ---

static zlv_int_t
zlv_http_types_push(zlv_array_t *types, zlv_str_t *name, zlv_uint_t key)
{
    auto *type = (zlv_hash_key_t *) zlv_array_push(types);
    if (type == nullptr) {
        return ZLV_ERROR;
    }

    // The key shares the bytes of the given name, which must therefore live as long as the hash.
    // The marker is only a non-null value that a successful lookup can return.
    type->key = *name;
    type->key_hash = key;
    type->value = ZLV_HTTP_TYPE_MARKER;

    return ZLV_OK;
}

// Handler for directives that list MIME types; the offset names the field with the key array, and
// the optional post value is a type that belongs to every such list. Repeated directives at one
// level add to the same array. Once "*" was given, the field holds a marker instead of an array,
// and later directives at that level change nothing.
char *
zlv_http_types_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **types = (zlv_array_t **) ((char *) conf + cmd->offset);

    if (*types == ZLV_HTTP_ALL_TYPES) {
        return ZLV_CONF_OK;
    }

    auto *default_type = (zlv_str_t *) cmd->post;

    if (*types == nullptr) {
        *types = zlv_array_create(cf->temp_pool, 1, sizeof(zlv_hash_key_t));
        if (*types == nullptr) {
            return ZLV_CONF_ERROR;
        }

        // The built-in type is hashed without lower-casing, so it must be written in lower case to
        // match the lookup.
        if (default_type
            && zlv_http_types_push(*types, default_type,
                                   zlv_hash_key(default_type->data, default_type->len))
                   != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        // Types collected so far are dropped, as "*" covers them too, and the arguments after it
        // are not read.
        if (value[i].len == 1 && value[i].data[0] == '*') {
            *types = ZLV_HTTP_ALL_TYPES;
            return ZLV_CONF_OK;
        }

        // Lowers the argument in place and hashes it in the same pass, so types match whatever
        // case the configuration uses. The terminator is written for the zlv_strcmp below and
        // needs one writable byte after the argument.
        zlv_uint_t hash = zlv_hash_strlow(value[i].data, value[i].data, value[i].len);
        value[i].data[value[i].len] = '\0';

        auto *type = (zlv_hash_key_t *) (*types)->elts;
        zlv_uint_t n;

        for (n = 0; n < (*types)->nelts; n++) {
            if (zlv_strcmp(value[i].data, type[n].key.data) == 0) {
                zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "duplicate MIME type \"%V\"", &value[i]);
                break;
            }
        }

        // A duplicate is warned about and skipped; it does not fail the directive.
        if (n < (*types)->nelts) {
            continue;
        }

        if (zlv_http_types_push(*types, &value[i], hash) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_http_build_types_hash(zlv_conf_t *cf, zlv_array_t *keys, zlv_hash_t *types_hash)
{
    zlv_hash_init_t hash;

    hash.hash = types_hash;
    // No hash function is needed, because every key already carries its hash.
    hash.key = nullptr;
    hash.max_size = 2048;
    hash.bucket_size = 64;
    hash.name = (char *) "test_types_hash";
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    return zlv_hash_init(&hash, (zlv_hash_key_t *) keys->elts, keys->nelts);
}

char *
zlv_http_merge_types(zlv_conf_t *cf, zlv_array_t **keys, zlv_hash_t *types_hash,
                     zlv_array_t **prev_keys, zlv_hash_t *prev_types_hash, zlv_str_t *default_types)
{
    // The level has its own list, which replaces the outer one entirely: the two are not combined.
    if (*keys) {
        // "*": the empty hash matches every type.
        if (*keys == ZLV_HTTP_ALL_TYPES) {
            return ZLV_CONF_OK;
        }

        if (zlv_http_build_types_hash(cf, *keys, types_hash) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        return ZLV_CONF_OK;
    }

    // The outer level's hash is built on first need and kept there, so the other levels that
    // inherit from it find the buckets set and only copy the hash record. The defaults are also
    // installed at the outer level for that reason.
    if (prev_types_hash->buckets == nullptr) {
        if (*prev_keys == nullptr) {
            if (zlv_http_set_default_types(cf, prev_keys, default_types) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

        } else if (*prev_keys == ZLV_HTTP_ALL_TYPES) {
            *keys = *prev_keys;
            return ZLV_CONF_OK;
        }

        if (zlv_http_build_types_hash(cf, *prev_keys, prev_types_hash) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    *types_hash = *prev_types_hash;

    return ZLV_CONF_OK;
}

// Takes an array of strings that ends with an empty one; a null pointer gives an empty list. The
// names are used as they stand, in lower case, and are not checked for duplicates.
zlv_int_t
zlv_http_set_default_types(zlv_conf_t *cf, zlv_array_t **types, zlv_str_t *default_type)
{
    *types = zlv_array_create(cf->temp_pool, 1, sizeof(zlv_hash_key_t));
    if (*types == nullptr) {
        return ZLV_ERROR;
    }

    for (/* void */; default_type && default_type->len; default_type++) {
        if (zlv_http_types_push(*types, default_type,
                                zlv_hash_key(default_type->data, default_type->len))
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Tells whether the response's type is in a configured list, returning a non-null value for a
// match. A hash of size zero stands for "*" and matches even a response without a type. A failed
// allocation reads as no match, so the calling filter simply leaves the response alone.
void *
zlv_http_test_content_type(zlv_http_request_t *r, zlv_hash_t *types_hash)
{
    if (types_hash->size == 0) {
        return ZLV_HTTP_TYPE_MARKER;
    }

    size_t len = r->headers_out.content_type_len;

    if (len == 0 || r->headers_out.content_type.data == nullptr) {
        return nullptr;
    }

    // The lower-case form and its hash are computed once and kept in the request, so several
    // filters testing the same response share them. Code that changes the content type later must
    // also clear the stored form, or the old type would be tested.
    if (r->headers_out.content_type_lowcase == nullptr) {
        u_char *lowcase = (u_char *) zlv_pnalloc(r->pool, len);
        if (lowcase == nullptr) {
            return nullptr;
        }

        r->headers_out.content_type_lowcase = lowcase;
        r->headers_out.content_type_hash =
            zlv_hash_strlow(lowcase, r->headers_out.content_type.data, len);
    }

    return zlv_hash_find(types_hash, r->headers_out.content_type_hash,
                         r->headers_out.content_type_lowcase, len);
}
