// zlv_http_upstream_conf.cpp -- the settings every protocol module shares:
// the unset markers of a fresh zlv_http_upstream_conf_t, the merge of the
// shared part with its consistency checks, the `*_store` and `*_send_lowat`
// handlers, and the plain pass directive of the modules whose address is a
// host and port (or an upstream name) with an optional scheme.
//
// The proxy, FastCGI, uwsgi, SCGI and memcached modules embed the record
// first in their location records and call these; each keeps only what its
// protocol adds.
//
// Subtle:
// - `*_cache` and `*_cache_key` are set here for every module; the rest of
//   the cache settings are plain slots and the file cache's setters.
// - Messages name the module's own directives: the record's `module` field
//   ("proxy", "fastcgi"...) is set when the record is created, so it is
//   known both at parse time and at merge time.
// - The busy, temporary-write and temporary-size checks run on the merged
//   values: a child that only changes `*_buffers` is checked against the
//   sizes it inherits.
#include "http/upstream/zlv_http_upstream.h"
#include "http/zlv_http_file_cache.h"

// The FastCGI, uwsgi and SCGI keywords: no 502 and 504 of their own.
zlv_conf_bitmask_t zlv_http_upstream_cgi_next_upstream_masks[] = {
    {zlv_string("error"), ZLV_HTTP_UPSTREAM_FT_ERROR},
    {zlv_string("timeout"), ZLV_HTTP_UPSTREAM_FT_TIMEOUT},
    {zlv_string("invalid_header"), ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {zlv_string("non_idempotent"), ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {zlv_string("http_500"), ZLV_HTTP_UPSTREAM_FT_HTTP_500},
    {zlv_string("http_503"), ZLV_HTTP_UPSTREAM_FT_HTTP_503},
    {zlv_string("http_403"), ZLV_HTTP_UPSTREAM_FT_HTTP_403},
    {zlv_string("http_404"), ZLV_HTTP_UPSTREAM_FT_HTTP_404},
    {zlv_string("http_429"), ZLV_HTTP_UPSTREAM_FT_HTTP_429},
    {zlv_string("updating"), ZLV_HTTP_UPSTREAM_FT_UPDATING},
    {zlv_string("off"), ZLV_HTTP_UPSTREAM_FT_OFF},
    {zlv_null_string, 0}};

// The record must arrive zero-filled. Fields such as upstream, store_lengths, cache_zone and the
// buffer set are not written here, yet later code tests or copies them, so leftover bytes would
// look like configured values.
void
zlv_http_upstream_conf_init(zlv_http_upstream_conf_t *conf, const char *module)
{
    // Unset differs from 0 so that an explicit "off" can be told from a directive that was not
    // given. The setters below use this to catch duplicates, and the merge uses it to decide
    // whether to inherit.
    conf->store = ZLV_CONF_UNSET;
    conf->store_access = ZLV_CONF_UNSET_UINT;
    conf->next_upstream_tries = ZLV_CONF_UNSET_UINT;
    conf->buffering = ZLV_CONF_UNSET;
    conf->request_buffering = ZLV_CONF_UNSET;
    conf->ignore_client_abort = ZLV_CONF_UNSET;
    conf->force_ranges = ZLV_CONF_UNSET;
    conf->allow_duplicate_chunked = ZLV_CONF_UNSET;

    conf->local = (zlv_http_upstream_local_t *) ZLV_CONF_UNSET_PTR;
    conf->socket_keepalive = ZLV_CONF_UNSET;

    conf->connect_timeout = ZLV_CONF_UNSET_MSEC;
    conf->send_timeout = ZLV_CONF_UNSET_MSEC;
    conf->read_timeout = ZLV_CONF_UNSET_MSEC;
    conf->next_upstream_timeout = ZLV_CONF_UNSET_MSEC;

    conf->send_lowat = ZLV_CONF_UNSET_SIZE;
    conf->buffer_size = ZLV_CONF_UNSET_SIZE;
    conf->limit_rate = ZLV_CONF_UNSET_SIZE;

    // These three hold only what was configured. The sizes in use go into the fields without the
    // _conf suffix at merge time, so a computed default is never mistaken for a written one and
    // inherited.
    conf->busy_buffers_size_conf = ZLV_CONF_UNSET_SIZE;
    conf->max_temp_file_size_conf = ZLV_CONF_UNSET_SIZE;
    conf->temp_file_write_size_conf = ZLV_CONF_UNSET_SIZE;

    conf->pass_request_headers = ZLV_CONF_UNSET;
    conf->pass_request_body = ZLV_CONF_UNSET;

    conf->cache = ZLV_CONF_UNSET;
    conf->cache_min_uses = ZLV_CONF_UNSET_UINT;
    conf->cache_max_range_offset = ZLV_CONF_UNSET;
    conf->cache_bypass = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->no_cache = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->cache_valid = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->cache_lock = ZLV_CONF_UNSET;
    conf->cache_lock_timeout = ZLV_CONF_UNSET_MSEC;
    conf->cache_lock_age = ZLV_CONF_UNSET_MSEC;
    conf->cache_revalidate = ZLV_CONF_UNSET;
    conf->cache_convert_head = ZLV_CONF_UNSET;
    conf->cache_background_update = ZLV_CONF_UNSET;

    conf->hide_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->pass_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    conf->intercept_errors = ZLV_CONF_UNSET;

    conf->ssl_session_reuse = ZLV_CONF_UNSET;
    conf->ssl_name = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->ssl_server_name = ZLV_CONF_UNSET;
    conf->ssl_verify = ZLV_CONF_UNSET;
    conf->ssl_certificate = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->ssl_certificate_key = (zlv_http_complex_value_t *) ZLV_CONF_UNSET_PTR;
    conf->ssl_passwords = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    // the cyclic temporary file is never used by the protocol modules
    conf->cyclic_temp_file = 0;

    conf->change_buffering = 1;

    // Only the pointer is kept, so the string must live as long as the record; a literal does. The
    // length leaves out the terminating zero, as the %V messages expect a counted string.
    conf->module.data = (u_char *) module;
    conf->module.len = zlv_strlen(module);
}

// What every module that reaches a peer merges, buffered or not: where it
// connects from, the tries and timeouts, the header buffer and when to try
// the next server.
void
zlv_http_upstream_merge_peer_conf(zlv_http_upstream_conf_t *conf, zlv_http_upstream_conf_t *prev)
{
    zlv_conf_merge_ptr_value(conf->local, prev->local, nullptr);
    zlv_conf_merge_value(conf->socket_keepalive, prev->socket_keepalive, 0);
    zlv_conf_merge_uint_value(conf->next_upstream_tries, prev->next_upstream_tries, 0);

    // Timeouts are in milliseconds, so a connect, send or read timeout given at no level becomes
    // 60 seconds.
    zlv_conf_merge_msec_value(conf->connect_timeout, prev->connect_timeout, 60000);
    zlv_conf_merge_msec_value(conf->send_timeout, prev->send_timeout, 60000);
    zlv_conf_merge_msec_value(conf->read_timeout, prev->read_timeout, 60000);
    zlv_conf_merge_msec_value(conf->next_upstream_timeout, prev->next_upstream_timeout, 0);

    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, (size_t) zlv_pagesize);

    zlv_conf_merge_bitmask_value(
        conf->next_upstream, prev->next_upstream,
        (ZLV_CONF_BITMASK_SET | ZLV_HTTP_UPSTREAM_FT_ERROR | ZLV_HTTP_UPSTREAM_FT_TIMEOUT));

    // "off" wins over whatever was listed with it: "error timeout off" ends as just the set marker
    // and the off bit, so later tests for the error or timeout bits fail. Keeping the set marker
    // leaves the value non-empty.
    if (conf->next_upstream & ZLV_HTTP_UPSTREAM_FT_OFF) {
        conf->next_upstream = ZLV_CONF_BITMASK_SET | ZLV_HTTP_UPSTREAM_FT_OFF;
    }
}

// Turns a child record into its final values, taking what is unset from prev and then from the
// defaults. The peer part is merged first because the checks below need the final buffer_size. A
// failed check logs a message and returns ZLV_CONF_ERROR, leaving the record partly merged. A null
// temp_path skips the merge of the temporary directory.
char *
zlv_http_upstream_merge_conf(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                             zlv_http_upstream_conf_t *prev, zlv_path_init_t *temp_path)
{
    zlv_str_t *m = &conf->module;

    zlv_http_upstream_merge_peer_conf(conf, prev);

    // Store and cache exclude each other, so turning one on at this level turns the other off
    // before anything is inherited. With cache on in the parent and store on in the child, cache
    // becomes 0 here and no longer counts as unset, so the parent's value is not taken. The tests
    // use > 0 so that neither unset nor "off" triggers this.
    if (conf->store > 0) {
        conf->cache = 0;
    }

    if (conf->cache > 0) {
        conf->store = 0;
    }

    // The path scripts travel with the flag. They are copied only when store itself is inherited,
    // so a child that says "on" does not pick up the parent's path. The test has to come before
    // the merge, which replaces the unset marker.
    if (conf->store == ZLV_CONF_UNSET) {
        zlv_conf_merge_value(conf->store, prev->store, 0);

        conf->store_lengths = prev->store_lengths;
        conf->store_values = prev->store_values;
    }

    zlv_conf_merge_uint_value(conf->store_access, prev->store_access, 0600);

    zlv_conf_merge_value(conf->buffering, prev->buffering, 1);
    zlv_conf_merge_value(conf->request_buffering, prev->request_buffering, 1);
    zlv_conf_merge_value(conf->ignore_client_abort, prev->ignore_client_abort, 0);
    zlv_conf_merge_value(conf->force_ranges, prev->force_ranges, 0);
    zlv_conf_merge_value(conf->allow_duplicate_chunked, prev->allow_duplicate_chunked, 0);

    zlv_conf_merge_size_value(conf->send_lowat, prev->send_lowat, 0);
    zlv_conf_merge_size_value(conf->limit_rate, prev->limit_rate, 0);

    zlv_conf_merge_bufs_value(conf->bufs, prev->bufs, 8, (size_t) zlv_pagesize);

    // The busy size may not exceed all buffers but one. With a single buffer that limit would be 0
    // bytes, which no size could satisfy, since the busy size must also cover at least one buffer.
    if (conf->bufs.num < 2) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "there must be at least 2 \"%V_buffers\"", m);
        return ZLV_CONF_ERROR;
    }

    // The larger of the header buffer and one body buffer is the unit for the limits below. With
    // buffer_size 4096 and 8 buffers of 8192, size is 8192, the default busy size is 16384 and its
    // upper limit is 7 * 8192 = 57344.
    size_t size = conf->buffer_size;
    if (size < conf->bufs.size) {
        size = conf->bufs.size;
    }

    // The default passed is the unset marker itself, so a value written at no level stays unset
    // and is worked out from this level's own size. An explicit parent value is inherited as it is
    // and can fail against the child's buffers.
    zlv_conf_merge_size_value(conf->busy_buffers_size_conf, prev->busy_buffers_size_conf,
                              ZLV_CONF_UNSET_SIZE);

    if (conf->busy_buffers_size_conf == ZLV_CONF_UNSET_SIZE) {
        conf->busy_buffers_size = 2 * size;
    } else {
        conf->busy_buffers_size = conf->busy_buffers_size_conf;
    }

    if (conf->busy_buffers_size < size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V_busy_buffers_size\" must be equal to or greater than the "
                           "maximum of the value of \"%V_buffer_size\" and one of the "
                           "\"%V_buffers\"",
                           m, m, m);
        return ZLV_CONF_ERROR;
    }

    // Equality passes: 4 buffers of 4096 allow up to 12288. The computed default is checked too,
    // so 2 buffers of 4096 with a 4096 header buffer give 8192 against a limit of 4096 and are
    // refused unless a busy size of 4096 is set.
    if (conf->busy_buffers_size > (conf->bufs.num - 1) * conf->bufs.size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V_busy_buffers_size\" must be less than the size of all "
                           "\"%V_buffers\" minus one buffer",
                           m, m);
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_size_value(conf->temp_file_write_size_conf, prev->temp_file_write_size_conf,
                              ZLV_CONF_UNSET_SIZE);

    // Same scheme as the busy size: twice the larger buffer unless a value was written here or in
    // an outer level.
    if (conf->temp_file_write_size_conf == ZLV_CONF_UNSET_SIZE) {
        conf->temp_file_write_size = 2 * size;
    } else {
        conf->temp_file_write_size = conf->temp_file_write_size_conf;
    }

    if (conf->temp_file_write_size < size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V_temp_file_write_size\" must be equal to or greater than "
                           "the maximum of the value of \"%V_buffer_size\" and one of the "
                           "\"%V_buffers\"",
                           m, m, m);
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_size_value(conf->max_temp_file_size_conf, prev->max_temp_file_size_conf,
                              ZLV_CONF_UNSET_SIZE);

    // The default is 1 GiB and does not depend on the buffer sizes.
    if (conf->max_temp_file_size_conf == ZLV_CONF_UNSET_SIZE) {
        conf->max_temp_file_size = 1024 * 1024 * 1024;
    } else {
        conf->max_temp_file_size = conf->max_temp_file_size_conf;
    }

    // Zero is let through as the way to turn temporary files off; other values must hold at least
    // one full buffer.
    if (conf->max_temp_file_size != 0 && conf->max_temp_file_size < size) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V_max_temp_file_size\" must be equal to zero to disable "
                           "temporary files usage or must be equal to or greater than the "
                           "maximum of the value of \"%V_buffer_size\" and one of the "
                           "\"%V_buffers\"",
                           m, m, m);
        return ZLV_CONF_ERROR;
    }

    // The default holds just the set marker, so no header is ignored unless one is listed.
    zlv_conf_merge_bitmask_value(conf->ignore_headers, prev->ignore_headers, ZLV_CONF_BITMASK_SET);

    if (temp_path
        && zlv_conf_merge_path_value(cf, &conf->temp_path, prev->temp_path, temp_path)
               != ZLV_CONF_OK)
    {
        return ZLV_CONF_ERROR;
    }

    // This has to follow the store and cache step above, so that a cache switched off by store is
    // already 0 when the cache settings are merged.
    if (zlv_http_file_cache_merge_conf(cf, conf, prev) != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_value(conf->pass_request_headers, prev->pass_request_headers, 1);
    zlv_conf_merge_value(conf->pass_request_body, prev->pass_request_body, 1);

    zlv_conf_merge_value(conf->intercept_errors, prev->intercept_errors, 0);

    return ZLV_CONF_OK;
}

// Handles three forms: "off", "on", and a path that is compiled into a script. cmd->offset must
// lead to the whole upstream record inside the module's location record, since several of its
// fields are used.
char *
zlv_http_upstream_store_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ucf = (zlv_http_upstream_conf_t *) ((char *) conf + cmd->offset);

    if (ucf->store != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        ucf->store = 0;
        return ZLV_CONF_OK;
    }

    // Sees only a cache directive already read at the same level; the matching test in the cache
    // setter covers the other order, and the merge settles conflicts with an outer level. "off"
    // has returned by now, so it can stand next to an enabled cache.
    if (ucf->cache == 1) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V\" directive is incompatible with "
                           "\"%V_cache\"",
                           &value[0], &ucf->module);
        return ZLV_CONF_ERROR;
    }

    ucf->store = 1;

    // "on" leaves the script arrays untouched, which is what sets it apart from a path.
    if (zlv_strcmp(value[1].data, "on") == 0) {
        return ZLV_CONF_OK;
    }

    // include the terminating '\0' into the script
    value[1].len++;

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    sc.cf = cf;
    sc.source = &value[1];
    sc.lengths = &ucf->store_lengths;
    sc.values = &ucf->store_values;
    sc.variables = zlv_http_script_variables_count(&value[1]);
    sc.complete_lengths = 1;
    sc.complete_values = 1;

    if (zlv_http_script_compile(&sc) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// A name without variables is the keys zone of that name for this module
// (declared by its `*_cache_path`, checked at merge time); one with
// variables is evaluated per request.
char *
zlv_http_upstream_cache_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ucf = (zlv_http_upstream_conf_t *) ((char *) conf + cmd->offset);

    if (ucf->cache != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        ucf->cache = 0;
        return ZLV_CONF_OK;
    }

    // Unset and "off" both pass this test; only an enabled store at this level conflicts.
    if (ucf->store > 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%V\" directive is incompatible with \"%V_store\"", &value[0],
                           &ucf->module);
        return ZLV_CONF_ERROR;
    }

    ucf->cache = 1;

    // Compiled into a local first, because the result is worth keeping only if the name turns out
    // to hold variables.
    zlv_http_complex_value_t cv;
    zlv_memzero(&cv, sizeof(zlv_http_complex_value_t));

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &cv;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // Non-null lengths mean the name contains variables. The compiled value is then copied to the
    // configuration pool, since the local one ends with this call, and cache_zone is left alone.
    if (cv.lengths) {
        ucf->cache_value =
            (zlv_http_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_http_complex_value_t));
        if (ucf->cache_value == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *ucf->cache_value = cv;

        return ZLV_CONF_OK;
    }

    // The size is 0 because this directive gives only a name. cmd->post is passed along with it,
    // so each module's command entry must carry the right value there.
    ucf->cache_zone = zlv_shared_memory_add(cf, &value[1], 0, cmd->post);
    if (ucf->cache_zone == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Here cmd->offset must lead to the key's complex value itself, not to the upstream record as in
// the store and cache setters. The key is compiled straight into it.
char *
zlv_http_upstream_cache_key_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *key = (zlv_http_complex_value_t *) ((char *) conf + cmd->offset);

    // The key has no unset marker; a null data pointer stands for "not given", which relies on the
    // record being zero-filled when created.
    if (key->value.data) {
        return (char *) "is duplicate";
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &((zlv_str_t *) cf->args->elts)[1];
    ccv.complex_value = key;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Post handler for the send_lowat directives, where data points to the size just parsed. A
// non-zero value is reset to 0 with a warning rather than an error, so a configuration that sets
// it still loads; 0 passes silently.
char *
zlv_http_upstream_lowat_check(zlv_conf_t *cf, void *, void *data)
{
    auto *np = (size_t *) data;

    if (*np) {
        auto *value = (zlv_str_t *) cf->args->elts;
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "\"%V\" is not supported, ignored", &value[0]);
        *np = 0;
    }

    return ZLV_CONF_OK;
}

zlv_conf_post_t zlv_http_upstream_lowat_post = {zlv_http_upstream_lowat_check};

// With lengths given, the address may contain variables and the start step decides; with null
// lengths it is taken literally. A fixed address ends up in ucf->upstream, one with variables in
// *lengths, so the duplicate test has to look at both.
char *
zlv_http_upstream_pass_set(zlv_conf_t *cf, zlv_http_upstream_conf_t *ucf, zlv_str_t *url,
                           zlv_array_t **lengths, zlv_array_t **values, zlv_http_handler_pt handler)
{
    if (ucf->upstream || (lengths && *lengths)) {
        return (char *) "is duplicate";
    }

    if (lengths) {
        zlv_int_t rc = zlv_http_upstream_pass_start(cf, handler, url, lengths, values);

        // ZLV_DECLINED means the address is still to be registered below. ZLV_OK means the start
        // has done everything, and ucf->upstream stays null.
        if (rc != ZLV_DECLINED) {
            return rc == ZLV_OK ? ZLV_CONF_OK : ZLV_CONF_ERROR;
        }

    } else {
        // an address taken as it is: only the start's handler and redirect
        auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(
            cf, zlv_http_core_module);

        clcf->handler = handler;

        // A location such as "/app/" gets the automatic redirect, while "/app" is left as it was.
        // The length test keeps an empty name from being indexed at -1.
        if (clcf->name.len && clcf->name.data[clcf->name.len - 1] == '/') {
            clcf->auto_redirect = 1;
        }
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    // Copied only after the start step, which received the same pointer, so any change it made to
    // the url is taken into account.
    u.url = *url;
    u.no_resolve = 1;

    ucf->upstream = zlv_http_upstream_add(cf, &u, 0);
    if (ucf->upstream == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Request-time counterpart of the fixed address: parses an already evaluated url and stores the
// result in the request's upstream. Passing u.port as the fallback means the parsed port is used
// whether or not one was written. A parse failure is logged only when the parser gives a reason,
// but returns ZLV_ERROR either way.
zlv_int_t
zlv_http_upstream_eval_pass(zlv_http_request_t *r, zlv_str_t *url)
{
    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    u.url = *url;
    u.no_resolve = 1;

    if (zlv_parse_url(r->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "%s in upstream \"%V\"", u.err,
                          &u.url);
        }

        return ZLV_ERROR;
    }

    return zlv_http_upstream_set_resolved(r, &u, u.port);
}

// r->upstream must exist before this call. The port argument is the fallback for an address
// without one: given 80 and a bare host, the result is port 80 with no_port still set, so later
// code can tell that no port was written.
zlv_int_t
zlv_http_upstream_set_resolved(zlv_http_request_t *r, zlv_url_t *u, zlv_in_port_t port)
{
    zlv_http_upstream_t *up = r->upstream;

    up->resolved =
        (zlv_http_upstream_resolved_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_upstream_resolved_t));
    if (up->resolved == nullptr) {
        return ZLV_ERROR;
    }

    // Addresses are present when the parser could produce them without a lookup, and only the
    // first is used. Otherwise the zeroed allocation leaves sockaddr null and naddrs 0, and just
    // the host and port describe the peer.
    if (u->addrs) {
        up->resolved->sockaddr = u->addrs[0].sockaddr;
        up->resolved->socklen = u->addrs[0].socklen;
        up->resolved->name = u->addrs[0].name;
        up->resolved->naddrs = 1;
    }

    // Copies the pointer and length, not the characters, so the text behind u->host must last as
    // long as the resolved record is used.
    up->resolved->host = u->host;
    up->resolved->port = (zlv_in_port_t) (u->no_port ? port : u->port);
    up->resolved->no_port = u->no_port;

    return ZLV_OK;
}
