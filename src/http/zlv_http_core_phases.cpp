// zlv_http_core_phases.cpp -- the phase engine: the flat array of phase
// handlers, the checkers that interpret each handler's result, location
// matching in the find-config phase and applying the chosen location to the
// request and its connection.
//
// Modules register handlers per phase while the configuration is read; at
// the end of the http block (zlv_http.cpp) the registrations are flattened
// into one array whose entries pair a handler with its phase's checker and
// the index of the next phase's first entry. A request's whole engine
// state is r->phase_handler: a checker that stops the engine leaves it
// where it is, and the engine resumes there when zlv_http_core_run_phases
// runs again as the request's write handler.
//
// What is subtle:
// - Handlers of one phase run from the last registered to the first, so the
//   module that comes last in the module list runs first.
// - The post-rewrite entry exists only with rewrite handlers and the
//   post-access entry only with access handlers; the two rewrite start
//   indexes exist even for empty phases (they then name the next entry).
// - Location lookup walks the static tree of each nesting level once,
//   comparing only the bytes after the parent node's prefix, and tries the
//   level's regex locations only when the prefix it found allows it.
// - The name of an auto-redirect location (a content location ending in
//   "/") that the URI misses by its last byte answers 301 with the
//   location's escaped name, never with the decoded URI, so no byte of the
//   request can reach the Location header unescaped.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "http/zlv_http.h"

static zlv_int_t zlv_http_core_find_static_location(zlv_http_request_t *r,
                                                    zlv_http_location_tree_node_t *node);
static zlv_int_t zlv_http_core_auth_delay(zlv_http_request_t *r);
static void zlv_http_core_auth_delay_handler(zlv_http_request_t *r);
static void zlv_http_core_no_content(zlv_http_request_t *r);

static zlv_http_core_main_conf_t *
zlv_http_cmcf(zlv_http_request_t *r)
{
    return (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);
}

static zlv_http_core_srv_conf_t *
zlv_http_cscf(zlv_http_request_t *r)
{
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

static zlv_http_core_loc_conf_t *
zlv_http_clcf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// ---------------------------------------------------------------------------
// Running the engine

void
zlv_http_handler(zlv_http_request_t *r)
{
    r->connection->log->action = nullptr;

    if (!r->internal) {
        switch (r->headers_in.connection_type) {
        case 0:
            r->keepalive = (r->http_version > ZLV_HTTP_VERSION_10);
            break;

        case ZLV_HTTP_CONNECTION_CLOSE:
            r->keepalive = 0;
            break;

        case ZLV_HTTP_CONNECTION_KEEP_ALIVE:
            r->keepalive = 1;
            break;
        }

        // An unread body must be drained before the connection closes, or
        // the client may see a reset instead of the response.
        r->lingering_close = (r->headers_in.content_length_n > 0 || r->headers_in.chunked);
        r->phase_handler = 0;

    } else {
        r->phase_handler = (zlv_int_t) zlv_http_cmcf(r)->phase_engine.server_rewrite_index;
    }

    r->valid_location = 1;
    r->gzip_tested = 0;
    r->gzip_ok = 0;
    r->gzip_vary = 0;

    r->write_event_handler = zlv_http_core_run_phases;
    zlv_http_core_run_phases(r);
}

void
zlv_http_core_run_phases(zlv_http_request_t *r)
{
    zlv_http_phase_handler_t *ph = zlv_http_cmcf(r)->phase_engine.handlers;

    while (ph[r->phase_handler].checker) {
        zlv_int_t rc = ph[r->phase_handler].checker(r, &ph[r->phase_handler]);

        if (rc == ZLV_OK) {
            return;
        }
    }

    // The array ended without a checker finishing the request: no content
    // phase handler exists at all. The request is answered as when every
    // content handler declined, rather than left hanging.
    zlv_http_core_no_content(r);
}

// ---------------------------------------------------------------------------
// Checkers

zlv_int_t
zlv_http_core_generic_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "generic phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    zlv_int_t rc = ph->handler(r);

    if (rc == ZLV_OK) {
        r->phase_handler = (zlv_int_t) ph->next;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_DECLINED) {
        r->phase_handler++;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_AGAIN || rc == ZLV_DONE) {
        return ZLV_OK;
    }

    // an error or a status
    zlv_http_finalize_request(r, rc);

    return ZLV_OK;
}

zlv_int_t
zlv_http_core_rewrite_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "rewrite phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    zlv_int_t rc = ph->handler(r);

    if (rc == ZLV_DECLINED) {
        r->phase_handler++;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_DONE) {
        return ZLV_OK;
    }

    // A rewrite handler that answers ZLV_OK or ZLV_AGAIN has finished the
    // request itself; anything else is an error or a status.
    zlv_http_finalize_request(r, rc);

    return ZLV_OK;
}

zlv_int_t
zlv_http_core_find_config_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    (void) ph;

    r->content_handler = nullptr;
    r->uri_changed = 0;
    r->alias_len = 0;

    zlv_int_t rc = zlv_http_core_find_location(r);

    if (rc == ZLV_ERROR) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_OK;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_clcf(r);

    if (!r->internal && clcf->internal) {
        zlv_http_finalize_request(r, ZLV_HTTP_NOT_FOUND);
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "using configuration \"%s%V\"",
                  (clcf->noname ? "*" : (clcf->exact_match ? "=" : "")), &clcf->name);

    zlv_http_update_location_config(r);

    clcf = zlv_http_clcf(r);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http cl:%O max:%O",
                  r->headers_in.content_length_n, clcf->client_max_body_size);

    if (r->headers_in.content_length_n != -1 && !r->discard_body && clcf->client_max_body_size
        && clcf->client_max_body_size < r->headers_in.content_length_n)
    {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "client intended to send too large body: %O bytes",
                      r->headers_in.content_length_n);

        // No "100 Continue" is to invite a body that will be refused.
        r->expect_tested = 1;
        (void) zlv_http_discard_request_body(r);
        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE);
        return ZLV_OK;
    }

    if (rc == ZLV_DONE) {
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = nullptr;
        }

        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
        if (h == nullptr) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            return ZLV_OK;
        }

        h->hash = 1;
        h->next = nullptr;
        zlv_str_set(&h->key, "Location");
        h->lowcase_key = (u_char *) "location";

        if (r->args.len == 0) {
            h->value = clcf->escaped_name;

        } else {
            size_t len = clcf->escaped_name.len + 1 + r->args.len;

            auto *p = (u_char *) zlv_pnalloc(r->pool, len);
            if (p == nullptr) {
                h->hash = 0;
                zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
                return ZLV_OK;
            }

            h->value.len = len;
            h->value.data = p;

            p = zlv_cpymem(p, clcf->escaped_name.data, clcf->escaped_name.len);
            *p++ = '?';
            zlv_memcpy(p, r->args.data, r->args.len);
        }

        r->headers_out.location = h;

        zlv_http_finalize_request(r, ZLV_HTTP_MOVED_PERMANENTLY);
        return ZLV_OK;
    }

    r->phase_handler++;
    return ZLV_AGAIN;
}

zlv_int_t
zlv_http_core_post_rewrite_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "post rewrite phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    if (!r->uri_changed) {
        r->phase_handler++;
        return ZLV_AGAIN;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "uri changes: %d",
                  (int) r->uri_changes);

    // A 4-bit counter: decrement first, then test, so it never wraps.
    r->uri_changes--;

    if (r->uri_changes == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "rewrite or internal redirection cycle while processing \"%V\"", &r->uri);

        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_OK;
    }

    r->phase_handler = (zlv_int_t) ph->next;

    r->loc_conf = zlv_http_cscf(r)->ctx->loc_conf;

    return ZLV_AGAIN;
}

// Hides every WWW-Authenticate line already set: with "satisfy any" a
// handler that allows the request overrides the ones that asked for
// credentials.
static void
zlv_http_core_clear_www_authenticate(zlv_http_request_t *r)
{
    for (zlv_http_header_elt_t *h = r->headers_out.www_authenticate; h; h = h->next) {
        h->hash = 0;
    }
}

zlv_int_t
zlv_http_core_access_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    if (r != r->main) {
        r->phase_handler = (zlv_int_t) ph->next;
        return ZLV_AGAIN;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "access phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    zlv_int_t rc = ph->handler(r);

    if (rc == ZLV_DECLINED) {
        r->phase_handler++;
        return ZLV_AGAIN;
    }

    if (rc == ZLV_AGAIN || rc == ZLV_DONE) {
        return ZLV_OK;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_clcf(r);

    if (clcf->satisfy == ZLV_HTTP_SATISFY_ALL) {
        if (rc == ZLV_OK) {
            r->phase_handler++;
            return ZLV_AGAIN;
        }

    } else {
        if (rc == ZLV_OK) {
            r->access_code = 0;
            zlv_http_core_clear_www_authenticate(r);

            r->phase_handler = (zlv_int_t) ph->next;
            return ZLV_AGAIN;
        }

        if (rc == ZLV_HTTP_FORBIDDEN || rc == ZLV_HTTP_UNAUTHORIZED) {
            if (r->access_code != ZLV_HTTP_UNAUTHORIZED) {
                r->access_code = rc;
            }

            r->phase_handler++;
            return ZLV_AGAIN;
        }
    }

    // an error or a status; a 401 under "satisfy all" waits auth_delay
    if (rc == ZLV_HTTP_UNAUTHORIZED) {
        return zlv_http_core_auth_delay(r);
    }

    zlv_http_finalize_request(r, rc);
    return ZLV_OK;
}

zlv_int_t
zlv_http_core_post_access_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    (void) ph;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "post access phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    zlv_uint_t access_code = r->access_code;

    if (access_code) {
        r->access_code = 0;

        if (access_code == ZLV_HTTP_FORBIDDEN) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "access forbidden by rule");
        }

        if (access_code == ZLV_HTTP_UNAUTHORIZED) {
            return zlv_http_core_auth_delay(r);
        }

        zlv_http_finalize_request(r, (zlv_int_t) access_code);
        return ZLV_OK;
    }

    r->phase_handler++;
    return ZLV_AGAIN;
}

// A 401 is answered only after auth_delay, so that guessing credentials is
// slow and the answer takes the same time whatever was wrong.
static zlv_int_t
zlv_http_core_auth_delay(zlv_http_request_t *r)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_clcf(r);

    if (clcf->auth_delay == 0) {
        zlv_http_finalize_request(r, ZLV_HTTP_UNAUTHORIZED);
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "delaying unauthorized request");

    if (r->connection->read->ready) {
        zlv_post_event(r->connection->read, &zlv_posted_events);

    } else if (zlv_handle_read_event(r->connection->read, 0) != ZLV_OK) {
        zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return ZLV_OK;
    }

    r->read_event_handler = zlv_http_test_reading;
    r->write_event_handler = zlv_http_core_auth_delay_handler;

    r->connection->write->delayed = 1;
    zlv_event_add_timer(r->connection->write, clcf->auth_delay);

    // At least one more pass of the loop, so that the delay is never cut
    // short by an event that is already due.
    zlv_post_event(r->connection->write, &zlv_posted_next_events);

    return ZLV_OK;
}

static void
zlv_http_core_auth_delay_handler(zlv_http_request_t *r)
{
    if (r->connection->write->delayed) {
        if (zlv_handle_write_event(r->connection->write, 0) != ZLV_OK) {
            zlv_http_finalize_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        }

        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "auth delay handler");

    zlv_http_finalize_request(r, ZLV_HTTP_UNAUTHORIZED);
}

zlv_int_t
zlv_http_core_content_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph)
{
    if (r->content_handler) {
        r->write_event_handler = zlv_http_request_empty_handler;
        zlv_http_finalize_request(r, r->content_handler(r));
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "content phase: %ui",
                  (zlv_uint_t) r->phase_handler);

    zlv_int_t rc = ph->handler(r);

    if (rc != ZLV_DECLINED) {
        zlv_http_finalize_request(r, rc);
        return ZLV_OK;
    }

    // Declined: the next content handler, if any, gets its turn.
    ph++;

    if (ph->checker) {
        r->phase_handler++;
        return ZLV_AGAIN;
    }

    zlv_http_core_no_content(r);

    return ZLV_OK;
}

// No content handler served the request: a directory URI is refused, any
// other is not found.
static void
zlv_http_core_no_content(zlv_http_request_t *r)
{
    if (r->uri.len && r->uri.data[r->uri.len - 1] == '/') {
        zlv_str_t path;
        size_t root;

        if (zlv_http_map_uri_to_path(r, &path, &root, 0) != nullptr) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "directory index of \"%s\" is forbidden", path.data);
        }

        zlv_http_finalize_request(r, ZLV_HTTP_FORBIDDEN);
        return;
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "no handler found");

    zlv_http_finalize_request(r, ZLV_HTTP_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Location lookup

zlv_int_t
zlv_http_core_find_location(zlv_http_request_t *r)
{
    zlv_http_core_loc_conf_t *pclcf = zlv_http_clcf(r);
    bool noregex = false;

    zlv_int_t rc = zlv_http_core_find_static_location(r, pclcf->static_locations);

    if (rc == ZLV_AGAIN) {
        // A prefix matched: its "^~" forbids this level's regexes, and its
        // own nested locations may match more closely.
        noregex = zlv_http_clcf(r)->noregex;
        rc = zlv_http_core_find_location(r);
    }

    if (rc == ZLV_OK || rc == ZLV_DONE) {
        return rc;
    }

    // Nothing, or only a prefix, matched: the regexes of this level in
    // file order, the first match wins (and its nested locations).
    if (!noregex && pclcf->regex_locations) {
        for (zlv_http_core_loc_conf_t **clcfp = pclcf->regex_locations; *clcfp; clcfp++) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "test location: ~ \"%V\"",
                          &(*clcfp)->name);

            zlv_int_t n = zlv_http_regex_exec(r, (*clcfp)->regex, &r->uri);

            if (n == ZLV_OK) {
                r->loc_conf = (*clcfp)->loc_conf;
                rc = zlv_http_core_find_location(r);

                return (rc == ZLV_ERROR) ? rc : ZLV_OK;
            }

            if (n == ZLV_DECLINED) {
                continue;
            }

            return ZLV_ERROR;
        }
    }

    return rc;
}

// ZLV_OK exact match; ZLV_AGAIN prefix match (r->loc_conf is that location;
// nested ones are still to be looked up); ZLV_DONE auto redirect;
// ZLV_DECLINED no match.
static zlv_int_t
zlv_http_core_find_static_location(zlv_http_request_t *r, zlv_http_location_tree_node_t *node)
{
    zlv_int_t rv = ZLV_DECLINED;

    size_t len = r->uri.len;
    u_char *uri = r->uri.data;

    for (;;) {
        if (node == nullptr) {
            return rv;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "test location: \"%*s\"",
                      (size_t) node->len, node->name);

        size_t n = (len <= (size_t) node->len) ? len : node->len;

        zlv_int_t rc = zlv_filename_cmp(uri, node->name, n);

        if (rc != 0) {
            node = (rc < 0) ? node->left : node->right;
            continue;
        }

        if (len > (size_t) node->len) {
            if (node->inclusive) {
                r->loc_conf = node->inclusive->loc_conf;
                rv = ZLV_AGAIN;

                node = node->tree;
                uri += n;
                len -= n;

                continue;
            }

            // An exact location cannot match a longer URI.
            node = node->right;
            continue;
        }

        if (len == (size_t) node->len) {
            if (node->exact) {
                r->loc_conf = node->exact->loc_conf;
                return ZLV_OK;
            }

            r->loc_conf = node->inclusive->loc_conf;
            return ZLV_AGAIN;
        }

        // The URI is shorter than the name: only a name that is the URI
        // plus its "/" may answer with a redirect.
        if (len + 1 == (size_t) node->len && node->auto_redirect) {
            r->loc_conf = (node->exact) ? node->exact->loc_conf : node->inclusive->loc_conf;
            rv = ZLV_DONE;
        }

        node = node->left;
    }
}

// ---------------------------------------------------------------------------
// Applying the location

void
zlv_http_update_location_config(zlv_http_request_t *r)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_clcf(r);

    if (r->method & clcf->limit_except) {
        r->loc_conf = clcf->limit_except_loc_conf;
        clcf = zlv_http_clcf(r);
    }

    if (r == r->main) {
        zlv_log_t *log = r->connection->log;
        zlv_log_t *l = clcf->error_log;

        log->file = l->file;
        log->writer = l->writer;
        log->wdata = l->wdata;
        log->limit = l->limit;
        log->next = l->next;

        // A connection that debug_connection selected keeps its level.
        if (!(log->log_level & ZLV_LOG_DEBUG_CONNECTION)) {
            log->log_level = l->log_level;
        }
    }

    if ((zlv_io.flags & ZLV_IO_SENDFILE) && clcf->sendfile) {
        r->connection->sendfile = 1;
    } else {
        r->connection->sendfile = 0;
    }

    if (clcf->client_body_in_file_only) {
        r->request_body_in_file_only = 1;
        r->request_body_in_persistent_file = 1;
        r->request_body_in_clean_file =
            (clcf->client_body_in_file_only == ZLV_HTTP_REQUEST_BODY_FILE_CLEAN);
        r->request_body_file_log_level = ZLV_LOG_NOTICE;

    } else {
        r->request_body_file_log_level = ZLV_LOG_WARN;
    }

    r->request_body_in_single_buf = clcf->client_body_in_single_buffer;

    if (r->keepalive) {
        zlv_connection_t *c = r->connection;

        if (clcf->keepalive_timeout == 0) {
            r->keepalive = 0;

        } else if (c->requests >= clcf->keepalive_requests) {
            r->keepalive = 0;

        } else if (zlv_current_msec - c->start_time > clcf->keepalive_time) {
            r->keepalive = 0;

        } else if (r->headers_in.msie6 && r->method == ZLV_HTTP_POST
                   && (clcf->keepalive_disable & ZLV_HTTP_KEEPALIVE_DISABLE_MSIE6))
        {
            // That browser stalls when a POST answer arrives on a
            // connection it may reuse.
            r->keepalive = 0;

        } else if (r->headers_in.safari
                   && (clcf->keepalive_disable & ZLV_HTTP_KEEPALIVE_DISABLE_SAFARI)) {
            // That browser reuses connections the server already closed.
            r->keepalive = 0;
        }
    }

    if (!clcf->tcp_nopush) {
        r->connection->tcp_nopush = ZLV_TCP_NOPUSH_DISABLED;
    }

    if (clcf->handler) {
        r->content_handler = clcf->handler;
    }
}
