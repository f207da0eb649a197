// zlv_http_script.cpp -- HTTP's layer over the core script engine: the
// request's side of the engine (variables, captures, escaping), the
// argument marks of a '?' in a value, predicates, and the codes of the
// rewrite module's program (regex rules and tests, return, break, if,
// comparisons, file tests, pushing and storing variables).
//
// What is subtle:
// - Captures that came from an escaped or "+"-holding URI are escaped again
//   where they land in arguments or where the rewrite asks for it.
// - The rewrite codes share one value stack per run; a rule sizes its
//   output with its own length engine and then lets the value codes that
//   follow it in the program write into that buffer, so the two passes
//   must agree (a value that grows in between hits the room check).
// - A redirect is decoded in place before it becomes the Location line,
//   but only bytes that cannot change how the line is read are decoded.
#include "http/zlv_http.h"

// --- the request as the owner of a run ---

static zlv_variable_value_t *
zlv_http_script_indexed(void *owner, zlv_uint_t index)
{
    // The owner is an untyped pointer that each callback casts straight to a request, so
    // zlv_http_script_owner may be paired only with a zlv_http_request_t, as the wrappers below do
    // by passing r.
    return zlv_http_get_indexed_variable((zlv_http_request_t *) owner, index);
}

static zlv_variable_value_t *
zlv_http_script_flushed(void *owner, zlv_uint_t index)
{
    return zlv_http_get_flushed_variable((zlv_http_request_t *) owner, index);
}

// Hands out the request's variable array with its bound in *n. The bound comes from the main
// configuration, since the request holds just the pointer.
static zlv_variable_value_t *
zlv_http_script_slots(void *owner, zlv_uint_t *n)
{
    auto *r = (zlv_http_request_t *) owner;
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    *n = cmcf->variables.nelts;

    return r->variables;
}

// The bytes of capture pair n of the last match, or none when the match
// did not have it (or the group took no part in it).
static bool
zlv_http_script_capture(void *owner, zlv_uint_t n, u_char **start, size_t *len)
{
    auto *r = (zlv_http_request_t *) owner;

    // r->ncaptures decides what is visible here, which is why a failed match in
    // zlv_http_script_regex_start_code sets it to 0: the old offsets stay in r->captures but can
    // no longer be reached.
    return zlv_script_match_capture(r->captures, r->ncaptures, r->captures_data, n, start, len);
}

// Captures that came from an escaped or "+"-holding URI are escaped again
// where they land in arguments or where the rewrite asks for it.
static bool
zlv_http_script_escape_capture(zlv_script_engine_t *e)
{
    zlv_http_request_t *r = zlv_http_script_request(e);

    // The length pass and the value pass both ask this, so is_args and quote must hold the same
    // values in both. If they differed, a capture could be sized unescaped and written escaped,
    // and would overrun the room counted for it.
    return (e->is_args || e->quote) && (r->quoted_uri || r->plus_in_uri);
}

static zlv_pool_t *
zlv_http_script_pool(void *owner)
{
    return ((zlv_http_request_t *) owner)->pool;
}

static zlv_log_t *
zlv_http_script_log(void *owner)
{
    return ((zlv_http_request_t *) owner)->connection->log;
}

// The entries are matched by position, so their order must follow the fields of
// zlv_script_owner_t.
const zlv_script_owner_t zlv_http_script_owner = {
    zlv_http_script_indexed,
    zlv_http_script_flushed,
    zlv_http_script_slots,
    zlv_http_script_capture,
    zlv_http_script_escape_capture,
    zlv_http_script_pool,
    zlv_http_script_log,
    ZLV_LOG_DEBUG_HTTP,
};

// --- configuration time ---

static zlv_int_t
zlv_http_script_add_args_code(zlv_http_script_compile_t *sc)
{
    // A mark goes into both programs, so that the sizing run and the writing run switch to
    // argument escaping at the same point of the value.
    auto *lcode = (uintptr_t *) zlv_http_script_add_code(*sc->lengths, sizeof(uintptr_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    *lcode = (uintptr_t) zlv_script_code(zlv_http_script_mark_args_code);

    auto *code = (uintptr_t *) zlv_http_script_add_code(*sc->values, sizeof(uintptr_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    *code = (uintptr_t) zlv_http_script_start_args_code;

    return ZLV_OK;
}


// Fills in the two callbacks that tie the core compiler to HTTP, replacing whatever the caller had
// there, and leaves the rest of sc as the caller set it.
zlv_int_t
zlv_http_script_compile(zlv_http_script_compile_t *sc)
{
    sc->variable_index = zlv_http_get_variable_index;
    sc->add_args = zlv_http_script_add_args_code;

    return zlv_script_compile(sc);
}

zlv_int_t
zlv_http_compile_complex_value(zlv_http_compile_complex_value_t *ccv)
{
    ccv->variable_index = zlv_http_get_variable_index;

    return zlv_compile_complex_value(ccv);
}

// This setter and the next two differ just in the last two flags: plain passes neither, the zero
// variant sets the first and the size variant sets the second.
char *
zlv_http_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_http_get_variable_index, false, false);
}

char *
zlv_http_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_http_get_variable_index, true, false);
}

char *
zlv_http_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_http_get_variable_index, false, true);
}


// Appends one compiled value per directive argument to the array at cmd->offset. An array that is
// already there is extended, so repeating the directive adds conditions instead of being refused.
char *
zlv_http_set_predicate_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **a = (zlv_array_t **) ((char *) conf + cmd->offset);

    // A slot that a record left none is as good as unset: pushing into it
    // would dereference nothing.
    if (*a == ZLV_CONF_UNSET_PTR || *a == nullptr) {
        *a = zlv_array_create(cf->pool, 1, sizeof(zlv_http_complex_value_t));
        if (*a == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    // Element 0 is the directive's own name, so the conditions start at 1; a directive with two
    // conditions has nelts 3 and pushes two values.
    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        auto *cv = (zlv_http_complex_value_t *) zlv_array_push(*a);
        if (cv == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_http_compile_complex_value_t ccv;
        // Zeroing turns off every option that is not set below; the compiler would otherwise read
        // stack garbage.
        zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}


// --- runs ---

zlv_int_t
zlv_http_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val, zlv_str_t *value)
{
    return zlv_script_complex_value(r, &zlv_http_script_owner, val, value);
}

size_t
zlv_http_complex_value_size(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                            size_t default_value)
{
    return zlv_script_complex_value_size(r, &zlv_http_script_owner, val, default_value);
}

// Whether a predicate's value counts as set: not empty and not "0".
static inline bool
zlv_http_predicate_set(const zlv_str_t *val)
{
    // An empty value and "0" are unset, while "00", "0.0" and "off" all count as set. The length
    // is tested first, so data is not read for an empty value.
    return val->len && (val->len != 1 || val->data[0] != '0');
}

// ZLV_OK means that no predicate is set, which also covers a null or empty array. The first one
// that is set ends the loop with ZLV_DECLINED, and the values after it are not evaluated.
zlv_int_t
zlv_http_test_predicates(zlv_http_request_t *r, zlv_array_t *predicates)
{
    if (predicates == nullptr) {
        return ZLV_OK;
    }

    auto *cv = (zlv_http_complex_value_t *) predicates->elts;

    for (zlv_uint_t i = 0; i < predicates->nelts; i++) {
        zlv_str_t val;

        if (zlv_http_complex_value(r, &cv[i], &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_http_predicate_set(&val)) {
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;
}

// The mirror of zlv_http_test_predicates: here the first value that is not set gives ZLV_DECLINED,
// and ZLV_OK means that all of them are set. A null or empty array passes in both functions, so
// "no condition" does not decline in either.
zlv_int_t
zlv_http_test_required_predicates(zlv_http_request_t *r, zlv_array_t *predicates)
{
    if (predicates == nullptr) {
        return ZLV_OK;
    }

    auto *cv = (zlv_http_complex_value_t *) predicates->elts;

    for (zlv_uint_t i = 0; i < predicates->nelts; i++) {
        zlv_str_t val;

        if (zlv_http_complex_value(r, &cv[i], &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (!zlv_http_predicate_set(&val)) {
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;
}


void
zlv_http_script_flush_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val)
{
    zlv_script_flush_complex_value(r, &zlv_http_script_owner, val);
}

void
zlv_http_script_flush_no_cacheable_variables(zlv_http_request_t *r, zlv_array_t *indices)
{
    zlv_script_flush_no_cacheable_variables(r, &zlv_http_script_owner, indices);
}

u_char *
zlv_http_script_run(zlv_http_request_t *r, zlv_str_t *value, void *code_lengths, size_t reserved,
                    void *code_values)
{
    return zlv_script_run(r, &zlv_http_script_owner, value, code_lengths, reserved, code_values);
}

// --- the argument marks ---

size_t
zlv_http_script_mark_args_code(zlv_http_script_engine_t *e)
{
    e->is_args = 1;
    e->ip += sizeof(uintptr_t);

    // Counts one byte although zlv_http_script_start_args_code writes none. The sized length may
    // thus exceed the written one by a byte, which is why the end code works out lengths from
    // e->pos and not from the reserved size.
    return 1;
}

// The value pass's partner of the mark above. It remembers in e->args where the arguments begin,
// and zlv_http_script_regex_end_code later splits the buffer there into URI and arguments.
void
zlv_http_script_start_args_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  "http script args");

    e->is_args = 1;
    e->args = e->pos;
    e->ip += sizeof(uintptr_t);
}


static inline bool
zlv_http_script_log_rewrite(zlv_http_script_engine_t *e)
{
    return e->log || (zlv_http_script_request(e)->connection->log->log_level & ZLV_LOG_DEBUG_HTTP);
}

// Ends the run with 500: an internal failure, already logged if at all.
static inline void
zlv_http_script_fail(zlv_http_script_engine_t *e)
{
    e->ip = zlv_http_script_exit_marker;
    e->status = ZLV_HTTP_INTERNAL_SERVER_ERROR;
}

// Copies the value record but not its bytes, so v->data must outlive the stack slot. There is no
// bounds check: the stack has to be as deep as the compiled program needs.
static inline void
zlv_http_script_push(zlv_http_script_engine_t *e, const zlv_http_variable_value_t *v)
{
    *e->sp++ = *v;
}

// sp points at the next free slot, so the result is the slot just given up. It stays readable
// until the next push overwrites it; the callers use it before that.
static inline zlv_http_variable_value_t *
zlv_http_script_pop(zlv_http_script_engine_t *e)
{
    return --e->sp;
}

// Runs length codes in an engine of their own that sees the same subject
// and request; the caller's engine is left where it is.
static size_t
zlv_http_script_sub_lengths(zlv_http_script_engine_t *e, void *lengths, bool quote, bool is_args)
{
    if (lengths == nullptr) {
        return 0;
    }

    zlv_http_script_engine_t le;
    zlv_http_script_engine_init(&le, zlv_http_script_request(e));

    // The subject and both escaping flags are copied so that the lengths come out as the value
    // codes will write them. A mark met in this run sets le.is_args and leaves the caller's flag
    // alone.
    le.line = e->line;
    le.quote = quote;
    le.is_args = is_args;

    return zlv_script_lengths(&le, lengths);
}

// Runs the match and leaves in one of three ways. A test pushes one boolean and steps on; a rule
// that does not match jumps over its own codes; a rule that matches prepares e->buf and lets the
// value codes after it fill that buffer, until zlv_http_script_regex_end_code takes the result. A
// rule with a status and no redirect ends the run before any buffer is made.
void
zlv_http_script_regex_start_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_regex_code_t *) e->ip;
    zlv_http_request_t *r = zlv_http_script_request(e);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script regex: \"%V\"",
                  &code->name);

    if (code->uri) {
        e->line = r->uri;

    } else {
        zlv_http_variable_value_t *v = zlv_http_script_pop(e);
        e->line.len = v->len;
        // The matcher wants a subject even when it is empty.
        e->line.data = v->data ? v->data : (u_char *) "";
    }

    zlv_int_t rc = zlv_http_regex_exec(r, code->regex, &e->line);

    if (rc == ZLV_DECLINED) {
        if (zlv_http_script_log_rewrite(e)) {
            zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "\"%V\" does not match \"%V\"",
                          &code->name, &e->line);
        }

        // A later capture reference must not see a match that no longer
        // holds.
        r->ncaptures = 0;

        // With negative_test a failed match pushes true, and the matching branch below pushes the
        // opposite. Either way one value goes onto the stack, so the code that consumes it finds
        // the same depth.
        if (code->test) {
            zlv_http_script_push(e, code->negative_test ? &zlv_http_variable_true_value
                                                        : &zlv_http_variable_null_value);
            e->ip += sizeof(zlv_http_script_regex_code_t);
            return;
        }

        // next is a byte distance from the start of this code, so it must be added before ip has
        // been moved.
        e->ip += code->next;
        return;
    }

    if (rc == ZLV_ERROR) {
        zlv_http_script_fail(e);
        return;
    }

    if (zlv_http_script_log_rewrite(e)) {
        zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "\"%V\" matches \"%V\"", &code->name,
                      &e->line);
    }

    if (code->test) {
        zlv_http_script_push(e, code->negative_test ? &zlv_http_variable_null_value
                                                    : &zlv_http_variable_true_value);
        e->ip += sizeof(zlv_http_script_regex_code_t);
        return;
    }

    // Without redirect the status is the whole answer. With redirect it is kept in e->status while
    // the program goes on to build the Location value.
    if (code->status) {
        e->status = code->status;

        if (!code->redirect) {
            e->ip = zlv_http_script_exit_marker;
            return;
        }
    }

    // The URI is about to be replaced, so the client's unparsed form no longer describes it. With
    // break_cycle no change is left pending; otherwise uri_changed stays 1 until something like
    // zlv_http_script_break_code clears it.
    if (code->uri) {
        r->internal = 1;
        r->valid_unparsed_uri = 0;

        if (code->break_cycle) {
            r->valid_location = 0;
            r->uri_changed = 0;

        } else {
            r->uri_changed = 1;
        }
    }

    size_t len = zlv_http_script_sub_lengths(e, code->lengths, code->redirect, e->is_args);

    // Room for the separator and the old arguments: with r->args "a=1" this adds 4 bytes. It must
    // use the same condition as the end code, which appends them.
    if (code->add_args && r->args.len) {
        len += r->args.len + 1;
    }

    e->buf.len = len;
    e->buf.data = (u_char *) zlv_pnalloc(r->pool, len ? len : 1);
    if (e->buf.data == nullptr) {
        zlv_http_script_fail(e);
        return;
    }

    // This is the same value that was given to the length run above, so captures are escaped alike
    // in both passes.
    e->quote = code->redirect;

    // From here pos is the write position and end the limit for the value codes that follow.
    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    e->ip += sizeof(zlv_http_script_regex_code_t);
}

// Appends '&' or '?' (`sep`) and the request's arguments after a room check.
static zlv_int_t
zlv_http_script_append_args(zlv_http_script_engine_t *e, u_char sep)
{
    zlv_http_request_t *r = zlv_http_script_request(e);

    if (zlv_http_script_check_length(e, r->args.len + 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    *e->pos++ = sep;
    e->pos = zlv_cpymem(e->pos, r->args.data, r->args.len);

    return ZLV_OK;
}

// Takes over what the value codes wrote since the matching start code. A redirect becomes a new
// Location header; otherwise the buffer is split into r->uri and r->args. The real length is
// e->pos minus the buffer's start.
void
zlv_http_script_regex_end_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_regex_end_code_t *) e->ip;
    zlv_http_request_t *r = zlv_http_script_request(e);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script regex end");

    // Resets the state for the codes that follow this rule. An is_args left over from an argument
    // mark would make later captures look as if they landed in arguments.
    e->quote = 1;
    e->is_args = 0;

    if (code->redirect) {
        // Both pointers start at the same byte, since decoding does not lengthen the text and can
        // overwrite it in place.
        u_char *dst = e->buf.data;
        u_char *src = e->buf.data;

        zlv_unescape_uri(&dst, &src, (size_t) (e->pos - e->buf.data), ZLV_UNESCAPE_REDIRECT);

        // Decoding stops at the arguments, which stay as they are.
        if (src < e->pos) {
            // Closes the gap that decoding left. If 6 bytes shrank to 2 and 4 bytes of arguments
            // remain, those move from offset 6 to offset 2 and dst ends at 6. The ranges may
            // overlap, hence a move and not a copy.
            dst = zlv_movemem(dst, src, (size_t) (e->pos - src));
        }

        // Must come before the append, which writes at e->pos; otherwise the old arguments would
        // land behind leftover bytes.
        e->pos = dst;

        if (code->add_args && r->args.len) {
            if (zlv_http_script_append_args(e, code->args ? '&' : '?') != ZLV_OK) {
                return;
            }
        }

        e->buf.len = (size_t) (e->pos - e->buf.data);

        if (zlv_http_script_log_rewrite(e)) {
            zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "rewritten redirect: \"%V\"",
                          &e->buf);
        }

        // The earlier entry stays in the list with its hash zeroed. Clearing the pointer before
        // the push means that a failed allocation does not leave it on the disabled entry.
        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = nullptr;
        }

        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
        if (h == nullptr) {
            zlv_http_script_fail(e);
            return;
        }

        h->hash = 1;
        h->next = nullptr;
        zlv_str_set(&h->key, "Location");
        h->lowcase_key = (u_char *) "location";
        h->value = e->buf;

        r->headers_out.location = h;

        e->ip += sizeof(zlv_http_script_regex_end_code_t);
        return;
    }

    if (e->args) {
        // The URI ends where the arguments start. With "/a" written before the mark and "x=1"
        // after it, buf.len becomes 2; if the old arguments were "y=2", r->args ends up as
        // "x=1&y=2", inside the same buffer.
        e->buf.len = (size_t) (e->args - e->buf.data);

        if (code->add_args && r->args.len) {
            if (zlv_http_script_append_args(e, '&') != ZLV_OK) {
                return;
            }
        }

        // Set after the append, because zlv_http_script_append_args still reads the old r->args.
        r->args.len = (size_t) (e->pos - e->args);
        r->args.data = e->args;

        // Otherwise a later rule without a mark would split its own buffer at this stale pointer.
        e->args = nullptr;

    } else {
        e->buf.len = (size_t) (e->pos - e->buf.data);

        // Without a mark the replacement has no arguments of its own, so keeping the old ones just
        // means leaving r->args untouched; nothing is appended to the URI.
        if (!code->add_args) {
            r->args.len = 0;
        }
    }

    if (zlv_http_script_log_rewrite(e)) {
        zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "rewritten data: \"%V\", args: \"%V\"",
                      &e->buf, &r->args);
    }

    if (code->uri) {
        r->uri = e->buf;

        if (r->uri.len == 0) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "the rewritten URI has a zero length");
            zlv_http_script_fail(e);
            return;
        }

        // The extension is derived from the URI, so it has to be worked out again once r->uri is
        // replaced.
        zlv_http_set_exten(r);
    }

    e->ip += sizeof(zlv_http_script_regex_end_code_t);
}

// Ends the run with a response. A status below 400, or one with a text, is sent here and the
// result of sending becomes e->status; a bare 404 is just stored. The text counts as present if it
// has literal bytes or, when built from variables, length codes.
void
zlv_http_script_return_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_return_code_t *) e->ip;

    // An error status without a text is left to the error pages.
    if (code->status < ZLV_HTTP_BAD_REQUEST || code->text.value.len || code->text.lengths) {
        e->status = (zlv_uint_t) zlv_http_send_response(zlv_http_script_request(e), code->status,
                                                        nullptr, &code->text);
    } else {
        e->status = code->status;
    }

    e->ip = zlv_http_script_exit_marker;
}

// Ends the program and withdraws a pending URI change that an earlier rule left in r->uri_changed.
// Without such a change the location stays valid.
void
zlv_http_script_break_code(zlv_http_script_engine_t *e)
{
    zlv_http_request_t *r = zlv_http_script_request(e);

    if (r->uri_changed) {
        r->valid_location = 0;
        r->uri_changed = 0;
    }

    e->ip = zlv_http_script_exit_marker;
}

void
zlv_http_script_if_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_if_code_t *) e->ip;
    zlv_http_request_t *r = zlv_http_script_request(e);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script if");

    zlv_http_variable_value_t *v = zlv_http_script_pop(e);

    // The same truth rule as zlv_http_predicate_set, applied to a stack value: empty and "0" are
    // false.
    if (v->len && (v->len != 1 || v->data[0] != '0')) {
        // A null loc_conf means that the block brings no configuration of its own, and the request
        // keeps its current one.
        if (code->loc_conf) {
            r->loc_conf = code->loc_conf;
            zlv_http_update_location_config(r);
        }

        e->ip += sizeof(zlv_http_script_if_code_t);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script if: false");

    // Jumps past the block's codes. The distance counts from the start of this code, so ip is
    // still unmoved here.
    e->ip += code->next;
}

// Pops the right value and replaces the left one by the comparison.
static void
zlv_http_script_compare(zlv_http_script_engine_t *e, bool equal)
{
    zlv_http_variable_value_t *val = zlv_http_script_pop(e);
    zlv_http_variable_value_t *res = e->sp - 1;

    // The comparison codes carry no operands, so each takes up just its code pointer.
    e->ip += sizeof(uintptr_t);

    // Two empty values are equal without a memcmp, as their data may be null.
    bool same =
        val->len == res->len && (val->len == 0 || zlv_memcmp(val->data, res->data, val->len) == 0);

    // One test serves both operators: for "a" and "b" same is false, which makes "equal" give null
    // and "not equal" give true.
    if (same == equal) {
        *res = zlv_http_variable_true_value;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  equal ? "http script equal: no" : "http script not equal: no");

    *res = zlv_http_variable_null_value;
}

void
zlv_http_script_equal_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  "http script equal");

    zlv_http_script_compare(e, true);
}

void
zlv_http_script_not_equal_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  "http script not equal");

    zlv_http_script_compare(e, false);
}

// Whether a test holds for a name that could not be looked at: only the
// negated ones do.
static inline bool
zlv_http_script_file_negated(uintptr_t op)
{
    return op == zlv_http_script_file_not_plain || op == zlv_http_script_file_not_dir
           || op == zlv_http_script_file_not_exists || op == zlv_http_script_file_not_exec;
}

// Tests the path on top of the stack and overwrites that slot with the boolean, so the stack depth
// does not change. A file that cannot be examined still gives an answer; internal failures end the
// run with 500.
void
zlv_http_script_file_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_file_code_t *) e->ip;
    zlv_http_request_t *r = zlv_http_script_request(e);
    zlv_http_variable_value_t *value = e->sp - 1;

    // Moving ip this early is harmless to the failure paths, since zlv_http_script_fail replaces
    // it with the exit marker.
    e->ip += sizeof(zlv_http_script_file_code_t);

    zlv_str_t path;

    // The value carries a terminating zero that its length counts; one
    // that does not (an empty value) gets a copy that has it.
    if (value->len && value->data[value->len - 1] == '\0') {
        // The path's length leaves the zero out: a value "/a" stored with its zero has len 3 and
        // gives a path of length 2. The zero must still follow the bytes, because path.data is
        // printed with %s below.
        path.len = value->len - 1;
        path.data = value->data;

    } else {
        path.len = value->len;
        path.data = (u_char *) zlv_pnalloc(r->pool, value->len + 1);
        if (path.data == nullptr) {
            zlv_http_script_fail(e);
            return;
        }

        *zlv_cpymem(path.data, value->data, value->len) = '\0';
    }

    if (zlv_get_full_name(r->pool, &((zlv_cycle_t *) zlv_cycle)->prefix, &path) != ZLV_OK) {
        zlv_http_script_fail(e);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script file op %p \"%V\"",
                  (void *) code->op, &path);

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    zlv_open_file_info_t of;
    zlv_http_open_file_init(clcf, &of);
    of.test_only = 1;

    bool result;

    if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
        // No system error means that the lookup itself broke down, which says nothing about the
        // file, so not even a negated test may succeed on it.
        if (of.err == 0) {
            zlv_http_script_fail(e);
            return;
        }

        // Any failure counts as "not there"; only an unusual one is worth
        // a line.
        if (!zlv_http_file_missing(of.err)) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, of.err, "%s \"%s\" failed", of.failed,
                          path.data);
        }

        result = zlv_http_script_file_negated(code->op);

    } else {
        bool exists = of.is_file || of.is_dir || of.is_link;

        switch (code->op) {
        case zlv_http_script_file_plain:
            result = of.is_file;
            break;
        case zlv_http_script_file_not_plain:
            result = !of.is_file;
            break;
        case zlv_http_script_file_dir:
            result = of.is_dir;
            break;
        case zlv_http_script_file_not_dir:
            result = !of.is_dir;
            break;
        case zlv_http_script_file_exists:
            result = exists;
            break;
        case zlv_http_script_file_not_exists:
            result = !exists;
            break;
        case zlv_http_script_file_exec:
            result = of.is_exec;
            break;
        case zlv_http_script_file_not_exec:
            result = !of.is_exec;
            break;
        default:
            assert(!"unknown file operation");
            result = false;
            break;
        }
    }

    if (result) {
        *value = zlv_http_variable_true_value;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script file op false");

    *value = zlv_http_variable_null_value;
}

// Reserves a buffer for a value made of several parts and pushes it before it is filled. The codes
// that follow write through e->pos into the very bytes that the pushed value points at.
void
zlv_http_script_complex_value_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_complex_value_code_t *) e->ip;
    zlv_http_request_t *r = zlv_http_script_request(e);

    e->ip += sizeof(zlv_http_script_complex_value_code_t);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script complex value");

    size_t len = zlv_http_script_sub_lengths(e, code->lengths, e->quote, e->is_args);

    // Zeroed: a variable that shrinks between the two passes leaves the
    // rest of the pushed value defined.
    e->buf.len = len;
    e->buf.data = (u_char *) zlv_pcalloc(r->pool, len ? len : 1);
    if (e->buf.data == nullptr) {
        zlv_http_script_fail(e);
        return;
    }

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    zlv_http_variable_value_t v;
    zlv_memzero(&v, sizeof(zlv_http_variable_value_t));
    // The length is fixed now, from the length pass, and is not corrected after the writing.
    v.len = (unsigned) len;
    v.data = e->buf.data;
    v.valid = 1;

    zlv_http_script_push(e, &v);
}

void
zlv_http_script_value_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_value_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_value_code_t);

    zlv_http_variable_value_t v;
    zlv_memzero(&v, sizeof(zlv_http_variable_value_t));
    v.len = (unsigned) code->text_len;
    // The text is not copied: the pushed value points at the bytes that the compiled code refers
    // to.
    v.data = (u_char *) code->text_data;
    v.valid = 1;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  "http script value: \"%v\"", &v);

    zlv_http_script_push(e, &v);
}

void
zlv_http_script_set_var_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_var_code_t);

    zlv_http_variable_value_t *v = zlv_http_script_pop(e);

    // v lies in the slot just popped, so it has to be stored before anything else is pushed.
    zlv_http_set_indexed_variable(zlv_http_script_request(e), code->index, v);
}

void
zlv_http_script_var_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                  "http script var");

    e->ip += sizeof(zlv_http_script_var_code_t);

    zlv_http_variable_value_t *value =
        zlv_http_get_flushed_variable(zlv_http_script_request(e), code->index);

    if (value && !value->not_found) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_http_script_request(e)->connection->log, 0,
                      "http script var: \"%v\"", value);

        zlv_http_script_push(e, value);
        return;
    }

    // A missing variable still pushes a value, so the code that pops it finds the stack at the
    // expected depth and reads it as empty.
    zlv_http_script_push(e, &zlv_http_variable_null_value);
}

// Fills one pointer-sized place in a program and changes nothing but ip.
void
zlv_http_script_nop_code(zlv_http_script_engine_t *e)
{
    e->ip += sizeof(uintptr_t);
}
