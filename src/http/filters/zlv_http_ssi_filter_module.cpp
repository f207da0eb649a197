// zlv_http_ssi_filter_module.cpp -- server-side includes (`ssi`,
// `ssi_silent_errors`, `ssi_ignore_recycled_buffers`, `ssi_min_file_chunk`,
// `ssi_value_length`, `ssi_types`, `ssi_last_modified`) and the variables
// `$date_local` and `$date_gmt`.
//
// Commands written as "<!--#name param="value" -->" in a response body are
// executed as the body streams through: `include` makes a subrequest whose
// output the postpone filter puts in place, `echo` prints a variable, `set`
// sets one, `if`/`elif`/`else`/`endif` switch the output on and off,
// `config` changes the time format and the error text, and `block` records
// a fragment that an `include` shows when its subrequest fails. Text
// between commands goes on as narrowed copies of the input buffer records,
// never copied byte by byte.
//
// Subtle: variables, blocks and the last regular-expression match live in
// the main request's context, so the page and every subrequest share them;
// a subrequest that is processed while the page itself is not puts its own
// context on the main request, marked `shared`. An input buffer is marked
// consumed (through the `shadow` of the last record made from it) only when
// that record has been sent. A waited include stops the filter with
// ZLV_AGAIN and the rest of the page is parsed when the parent runs again.
// A parameter list is cut off at its 17th parameter while it is read, so a
// page cannot make the parser allocate more than 16 value buffers for one
// command.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_filter_output.h"
#include "http/filters/zlv_http_ssi_filter.h"

#include <time.h>

// The module object is defined at the end, behind the tables it points to, but the functions
// before that use it as the key for their context and configuration, so it is declared here first.
extern zlv_module_t zlv_http_ssi_filter_module;

namespace {

// The bit of r->buffered that belongs to this filter. The body filter sets it when a command
// handler stops the parsing while input is still held, so it must not overlap the bits of other
// filters.
constexpr unsigned ZLV_HTTP_SSI_BUFFERED = 0x01;
// Size of the stack buffer the date variables are formatted into. strftime returns 0 when the
// result and its ending zero do not fit, and the variable then fails instead of being cut short.
constexpr size_t ZLV_HTTP_SSI_DATE_LEN = 2048;

// Asks zlv_http_ssi_evaluate_string to put the directory of the current URI before a result that
// does not start with "/". The include command uses it to resolve relative names.
constexpr zlv_uint_t ZLV_HTTP_SSI_ADD_PREFIX = 1;
// Asks zlv_http_ssi_evaluate_string to reserve one more byte behind the result, which the returned
// length does not count. It is used for regular-expression patterns.
constexpr zlv_uint_t ZLV_HTTP_SSI_ADD_ZERO = 2;

// The order of these values matters. Start must be 0 because a new context is zeroed memory, and
// tag to sharp must stay adjacent because the body filter tests that range to see whether a match
// of "<!--" is still open. The states from precommand on are inside a command, and the three error
// states skip to the closing "-->".
enum zlv_http_ssi_state_e {
    ssi_start_state = 0,
    ssi_tag_state,
    ssi_comment0_state,
    ssi_comment1_state,
    ssi_sharp_state,
    ssi_precommand_state,
    ssi_command_state,
    ssi_preparam_state,
    ssi_param_state,
    ssi_preequal_state,
    ssi_prevalue_state,
    ssi_double_quoted_value_state,
    ssi_quoted_value_state,
    ssi_quoted_symbol_state,
    ssi_postparam_state,
    ssi_comment_end0_state,
    ssi_comment_end1_state,
    ssi_error_state,
    ssi_error_end0_state,
    ssi_error_end1_state
};

// Commands are collected in `commands` during configuration, then zlv_http_ssi_init_main_conf
// builds `hash` from them. The body filter looks up commands in the hash alone, so a command added
// to the list after that point would not be found.
struct zlv_http_ssi_main_conf_t {
    zlv_hash_t hash;
    zlv_hash_keys_arrays_t *commands;
};

// Settings of one location. The flags and sizes start as unset so that zlv_http_ssi_merge_loc_conf
// can tell a missing directive from an explicit zero and take the parent's value or the default.
struct zlv_http_ssi_loc_conf_t {
    zlv_flag_t enable;
    zlv_flag_t silent_errors;
    zlv_flag_t ignore_recycled_buffers;
    zlv_flag_t last_modified;

    zlv_hash_t types;

    // Upper limit, inclusive, for sending a part of a file buffer from memory instead of from the
    // file.
    size_t min_file_chunk;
    // Longest parameter value in bytes, counted with its backslashes. The header filter copies it
    // into the request context, from where the parser sizes its value buffers.
    size_t value_len;

    zlv_array_t *types_keys;
};

// Handlers get `params` indexed by slot number, with null for a parameter that was not given.
// ZLV_OK goes on parsing, ZLV_AGAIN, ZLV_DONE and ZLV_ERROR leave the body filter at once, and
// another code such as ZLV_HTTP_SSI_ERROR puts the error text into the page.
typedef zlv_int_t (*zlv_http_ssi_command_pt)(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx,
                                             zlv_str_t **params);

// One accepted parameter of a command. The tables of these records end with an empty name, which
// is the stop condition of both loops over them in the body filter.
struct zlv_http_ssi_param_t {
    zlv_str_t name;
    // Slot in the `params` array where the handler looks for the value. It must stay at or below
    // ZLV_HTTP_SSI_MAX_PARAMS, as the array has one element more than that.
    zlv_uint_t index;

    // The body filter rejects a command whose mandatory parameter is missing before its handler
    // runs. The echo, set, if and block handlers rely on this and read these slots without a null
    // test.
    unsigned mandatory : 1;
    unsigned multiple : 1;
};

// One command and the rules the body filter applies before calling its handler. The hash stores
// pointers to these records, so the table must live as long as the configuration.
struct zlv_http_ssi_command_t {
    zlv_str_t name;
    zlv_http_ssi_command_pt handler;
    zlv_http_ssi_param_t *params;

    // Zero for a command that may stand anywhere. Otherwise an "if" must be open, and the value is
    // the highest ctx->conditional the command accepts: elif and else have 1, so they are refused
    // after an else (2), while endif has 2 and closes both forms.
    unsigned conditional : 2;
    // Makes the command run even while the output is off. The endblock command needs it, since it
    // is the one that has to end the recording, and without it would be recorded as text like the
    // others.
    unsigned block : 1;
    // Sends the output built so far to the next filter before the handler runs. For include this
    // puts the text in front of the command ahead of the subrequest's output.
    unsigned flush : 1;
};

// Parameter slots of the commands.
enum {
    // These numbers are array indexes shared by the parameter table and the handler, so they must
    // be distinct within one command. Other commands reuse the same small numbers because the
    // array is built anew for each command.
    ZLV_HTTP_SSI_INCLUDE_VIRTUAL = 0,
    ZLV_HTTP_SSI_INCLUDE_FILE,
    ZLV_HTTP_SSI_INCLUDE_WAIT,
    ZLV_HTTP_SSI_INCLUDE_SET,
    ZLV_HTTP_SSI_INCLUDE_STUB
};

enum { ZLV_HTTP_SSI_ECHO_VAR = 0, ZLV_HTTP_SSI_ECHO_DEFAULT, ZLV_HTTP_SSI_ECHO_ENCODING };

enum { ZLV_HTTP_SSI_CONFIG_ERRMSG = 0, ZLV_HTTP_SSI_CONFIG_TIMEFMT };
enum { ZLV_HTTP_SSI_SET_VAR = 0, ZLV_HTTP_SSI_SET_VALUE };
enum { ZLV_HTTP_SSI_IF_EXPR = 0 };
enum { ZLV_HTTP_SSI_BLOCK_NAME = 0 };

zlv_int_t zlv_http_ssi_include(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_echo(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_config(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_set(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_if(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_else(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_endif(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_block(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);
zlv_int_t zlv_http_ssi_endblock(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params);

// None of these is marked mandatory, because include needs one of two alternatives. The handler
// itself checks that exactly one of virtual and file is present and that set and stub do not meet.
zlv_http_ssi_param_t zlv_http_ssi_include_params[] = {
    {zlv_string("virtual"), ZLV_HTTP_SSI_INCLUDE_VIRTUAL, 0, 0},
    {zlv_string("file"), ZLV_HTTP_SSI_INCLUDE_FILE, 0, 0},
    {zlv_string("wait"), ZLV_HTTP_SSI_INCLUDE_WAIT, 0, 0},
    {zlv_string("set"), ZLV_HTTP_SSI_INCLUDE_SET, 0, 0},
    {zlv_string("stub"), ZLV_HTTP_SSI_INCLUDE_STUB, 0, 0},
    {zlv_null_string, 0, 0, 0}};

zlv_http_ssi_param_t zlv_http_ssi_echo_params[] = {
    {zlv_string("var"), ZLV_HTTP_SSI_ECHO_VAR, 1, 0},
    {zlv_string("default"), ZLV_HTTP_SSI_ECHO_DEFAULT, 0, 0},
    {zlv_string("encoding"), ZLV_HTTP_SSI_ECHO_ENCODING, 0, 0},
    {zlv_null_string, 0, 0, 0}};

zlv_http_ssi_param_t zlv_http_ssi_config_params[] = {
    {zlv_string("errmsg"), ZLV_HTTP_SSI_CONFIG_ERRMSG, 0, 0},
    {zlv_string("timefmt"), ZLV_HTTP_SSI_CONFIG_TIMEFMT, 0, 0},
    {zlv_null_string, 0, 0, 0}};

zlv_http_ssi_param_t zlv_http_ssi_set_params[] = {
    {zlv_string("var"), ZLV_HTTP_SSI_SET_VAR, 1, 0},
    {zlv_string("value"), ZLV_HTTP_SSI_SET_VALUE, 1, 0},
    {zlv_null_string, 0, 0, 0}};

zlv_http_ssi_param_t zlv_http_ssi_if_params[] = {{zlv_string("expr"), ZLV_HTTP_SSI_IF_EXPR, 1, 0},
                                                 {zlv_null_string, 0, 0, 0}};

zlv_http_ssi_param_t zlv_http_ssi_block_params[] = {
    {zlv_string("name"), ZLV_HTTP_SSI_BLOCK_NAME, 1, 0}, {zlv_null_string, 0, 0, 0}};

// With a table that holds nothing but its end mark, a command given any parameter is reported as
// having an invalid parameter name.
zlv_http_ssi_param_t zlv_http_ssi_no_params[] = {{zlv_null_string, 0, 0, 0}};

// The last three numbers of a row are conditional, block and flush. "elif" shares the handler of
// "if", which tells them apart by the length of the command name, so a new name for either must
// keep that test working.
zlv_http_ssi_command_t zlv_http_ssi_commands[] = {
    {zlv_string("include"), zlv_http_ssi_include, zlv_http_ssi_include_params, 0, 0, 1},
    {zlv_string("echo"), zlv_http_ssi_echo, zlv_http_ssi_echo_params, 0, 0, 0},
    {zlv_string("config"), zlv_http_ssi_config, zlv_http_ssi_config_params, 0, 0, 0},
    {zlv_string("set"), zlv_http_ssi_set, zlv_http_ssi_set_params, 0, 0, 0},
    {zlv_string("if"), zlv_http_ssi_if, zlv_http_ssi_if_params, 0, 0, 0},
    {zlv_string("elif"), zlv_http_ssi_if, zlv_http_ssi_if_params, ZLV_HTTP_SSI_COND_IF, 0, 0},
    {zlv_string("else"), zlv_http_ssi_else, zlv_http_ssi_no_params, ZLV_HTTP_SSI_COND_IF, 0, 0},
    {zlv_string("endif"), zlv_http_ssi_endif, zlv_http_ssi_no_params, ZLV_HTTP_SSI_COND_ELSE, 0, 0},
    {zlv_string("block"), zlv_http_ssi_block, zlv_http_ssi_block_params, 0, 0, 0},
    {zlv_string("endblock"), zlv_http_ssi_endblock, zlv_http_ssi_no_params, 0, 1, 0},
    {zlv_null_string, nullptr, nullptr, 0, 0, 0}};

// The bytes of a command's opening that may be held back at a buffer's end.
u_char zlv_http_ssi_string[] = "<!--";

// Printed by echo when a variable is not found and the command has no default parameter.
zlv_str_t zlv_http_ssi_none = zlv_string("(none)");
// Used until a config command sets another format, and also by the date variables in a request
// that has no SSI context. It has to end with a zero byte because strftime reads it as a C string.
zlv_str_t zlv_http_ssi_timefmt = zlv_string("%A, %d-%b-%Y %H:%M:%S %Z");
zlv_str_t zlv_http_ssi_null_string = zlv_null_string;

// Initial error text of each context. A config command replaces the pointer and length in its own
// context and does not touch this string.
char *zlv_http_ssi_errmsg_default = (char *) "[an error occurred while processing the directive]";

zlv_int_t zlv_http_ssi_preconfiguration(zlv_conf_t *cf);
void *zlv_http_ssi_create_main_conf(zlv_conf_t *cf);
char *zlv_http_ssi_init_main_conf(zlv_conf_t *cf, void *conf);
void *zlv_http_ssi_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_ssi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_ssi_filter_init(zlv_conf_t *cf);

zlv_str_t zlv_http_ssi_default_types[] = {zlv_string("text/html"), zlv_null_string};

// Of these directives, "ssi" alone is also accepted inside an "if" block of a location, so the
// other settings have to be made at the location level or above.
zlv_command_t zlv_http_ssi_filter_commands[] = {

    {zlv_string("ssi"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF
         | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_ssi_loc_conf_t, enable),
     nullptr},

    {zlv_string("ssi_silent_errors"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_ssi_loc_conf_t, silent_errors), nullptr},

    {zlv_string("ssi_ignore_recycled_buffers"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_ssi_loc_conf_t, ignore_recycled_buffers), nullptr},

    {zlv_string("ssi_min_file_chunk"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_ssi_loc_conf_t, min_file_chunk), nullptr},

    {zlv_string("ssi_value_length"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_ssi_loc_conf_t, value_len),
     nullptr},

    {zlv_string("ssi_types"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_1MORE,
     zlv_http_types_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_ssi_loc_conf_t, types_keys),
     &zlv_http_ssi_default_types[0]},

    {zlv_string("ssi_last_modified"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_ssi_loc_conf_t, last_modified), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_ssi_module_ctx = {
    zlv_http_ssi_preconfiguration, // preconfiguration
    zlv_http_ssi_filter_init,      // postconfiguration
    zlv_http_ssi_create_main_conf, // create main configuration
    zlv_http_ssi_init_main_conf,   // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    zlv_http_ssi_create_loc_conf,  // create location configuration
    zlv_http_ssi_merge_loc_conf,   // merge location configuration
};

// The filters that were on top of the chains when zlv_http_ssi_filter_init put this module there.
// They stay null when the module is not configured, which is harmless to the two filter functions
// because they are then not installed either.
zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

zlv_int_t zlv_http_ssi_date_gmt_local_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                               uintptr_t gmt);

// Both variables share one handler, and the number after it arrives there as `gmt`: 0 gives local
// time, 1 gives GMT. They are marked not cacheable because the result depends on the clock and on
// a time format that a config command may change within the page.
zlv_http_variable_t zlv_http_ssi_vars[] = {
    {zlv_string("date_local"), nullptr, zlv_http_ssi_date_gmt_local_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},
    {zlv_string("date_gmt"), nullptr, zlv_http_ssi_date_gmt_local_variable, 1,
     ZLV_HTTP_VAR_NOCACHEABLE, 0},
    zlv_http_null_variable};

// Removes a response header through its shortcut pointer. The entry itself stays in its list, so
// its hash is zeroed as well as the pointer cleared. A header that was not set is left alone.
void
zlv_http_ssi_drop_header(zlv_http_header_elt_t **h)
{
    if (*h) {
        (*h)->hash = 0;
        *h = nullptr;
    }
}

// Decides whether a response is processed, creates its context and removes the headers that stop
// being true once commands are expanded. The body filter takes the existence of the context as
// that decision, so returning early here also switches the body filter off for this response.
zlv_int_t
zlv_http_ssi_header_filter(zlv_http_request_t *r)
{
    auto *slcf =
        (zlv_http_ssi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_ssi_filter_module);

    // An empty body has nothing to expand. A length of -1 means unknown and does not stop the
    // filter.
    if (!slcf->enable || r->headers_out.content_length_n == 0
        || zlv_http_test_content_type(r, &slcf->types) == nullptr)
    {
        return zlv_http_next_header_filter(r);
    }

    // This has to be read before the new context is stored. When r is the main request both use
    // the same slot, and a context that a subrequest left there would otherwise be lost.
    auto *mctx =
        (zlv_http_ssi_ctx_t *) zlv_http_get_module_ctx(r->main, zlv_http_ssi_filter_module);

    // The memory must be zeroed: state 0 is the parser's start state, and the null pointers mean
    // that there is no buffer in work, no command name buffer, no variables and no awaited
    // subrequest.
    auto *ctx = (zlv_http_ssi_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_ssi_ctx_t));
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(r, ctx, zlv_http_ssi_filter_module);

    ctx->value_len = slcf->value_len;
    zlv_http_filter_out_init(&ctx->filter_out);

    // Values are escaped for HTML unless an echo asks for something else. Output starts switched
    // on and is turned off by conditions and blocks.
    ctx->encoding = ZLV_HTTP_SSI_ENTITY_ENCODING;
    ctx->output = 1;

    // The array is set up by hand over the storage inside the context, so a command with up to 4
    // parameters needs no array allocation. A fifth one makes zlv_array_push take new memory from
    // the pool given here.
    ctx->params.elts = ctx->params_array;
    ctx->params.size = sizeof(zlv_http_header_elt_t);
    ctx->params.nalloc = ZLV_HTTP_SSI_PARAMS_N;
    ctx->params.pool = r->pool;

    ctx->timefmt = zlv_http_ssi_timefmt;
    ctx->errmsg.len = zlv_strlen(zlv_http_ssi_errmsg_default);
    ctx->errmsg.data = (u_char *) zlv_http_ssi_errmsg_default;

    // The parser reads the bytes themselves, so data that lies only in a file has to be loaded
    // before it gets here.
    r->filter_need_in_memory = 1;

    if (r == r->main) {
        if (mctx && mctx->shared) {
            // A subrequest was processed before the page: its variables,
            // blocks and match are the page's now.
            ctx->variables = mctx->variables;
            // Only pointers are taken over. The subrequest's context reaches these lists through
            // the main request from now on, so both sides go on using the same ones.
            ctx->blocks = mctx->blocks;
            ctx->ncaptures = mctx->ncaptures;
            ctx->captures = mctx->captures;
            ctx->captures_data = mctx->captures_data;
            // The page now has a context of its own in the main slot, so the old one is an
            // ordinary subrequest context again.
            mctx->shared = 0;
        }

        // The length of the expanded page is not known before the body has been parsed, so the
        // length of the source must not be announced.
        r->headers_out.content_length_n = -1;
        zlv_http_ssi_drop_header(&r->headers_out.content_length);

        // Byte offsets into the source do not match offsets into the expanded page, so ranges
        // cannot be served.
        r->allow_ranges = 0;
        zlv_http_ssi_drop_header(&r->headers_out.accept_ranges);

        r->preserve_body = 1;

        // By default the validators go, since the included parts can change while the source stays
        // the same. With ssi_last_modified on, the date is kept and the entity tag is turned into
        // a weak one, which does not promise identical bytes.
        if (!slcf->last_modified) {
            r->headers_out.last_modified_time = -1;
            zlv_http_ssi_drop_header(&r->headers_out.last_modified);
            zlv_http_ssi_drop_header(&r->headers_out.etag);

        } else {
            zlv_http_weak_etag(r);
        }

    } else if (mctx == nullptr) {
        // The page itself has no SSI context, yet variables and blocks need a place that other
        // subrequests can find. The body filter sees `shared` on the main request and passes the
        // page's own body through untouched.
        zlv_http_set_ctx(r->main, ctx, zlv_http_ssi_filter_module);
        ctx->shared = 1;
    }

    return zlv_http_next_header_filter(r);
}

// The context that holds the shared variables, blocks and match.
zlv_http_ssi_ctx_t *
zlv_http_ssi_main_ctx(zlv_http_request_t *r)
{
    return (zlv_http_ssi_ctx_t *) zlv_http_get_module_ctx(r->main, zlv_http_ssi_filter_module);
}

// A cleared record from `free` (or new), linked at the end of the output.
zlv_buf_t *
zlv_http_ssi_out_buf(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx)
{
    return zlv_http_filter_out_buf(r->pool, &ctx->filter_out, nullptr);
}

// Appends a memory buffer over `len` bytes at `data` (not copied).
zlv_buf_t *
zlv_http_ssi_out_memory(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, u_char *data, size_t len)
{
    // The caller must keep the bytes alive until the record has been sent. Pool memory, the static
    // "<!--" string and the error text meet this, while a local array would not.
    zlv_buf_t *b = zlv_http_ssi_out_buf(r, ctx);
    if (b == nullptr) {
        return nullptr;
    }

    b->memory = 1;
    b->pos = data;
    b->last = data + len;

    return b;
}

// Hands the built output on and takes back what the next steps consumed.
zlv_int_t
zlv_http_ssi_output(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx)
{
    // The fifth argument tells the output helper whether input is still waiting here, either
    // queued or half parsed.
    return zlv_http_filter_output(r, zlv_http_next_body_filter, "ssi", &ctx->filter_out,
                                  ctx->in || ctx->buf, ZLV_HTTP_SSI_BUFFERED);
}

// Appends `len` bytes to the chain of the block being recorded.
zlv_int_t
zlv_http_ssi_block_append(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, const u_char *held,
                          size_t nheld, const u_char *data, size_t len)
{
    // The block belongs to the main context although the text may come from a subrequest. The last
    // array element is the one being recorded, because zlv_http_ssi_block adds its record at the
    // end before it switches recording on.
    zlv_http_ssi_ctx_t *mctx = zlv_http_ssi_main_ctx(r);

    if (mctx == nullptr || mctx->blocks == nullptr || mctx->blocks->nelts == 0) {
        return ZLV_OK;
    }

    auto *bl = (zlv_http_ssi_block_t *) mctx->blocks->elts + mctx->blocks->nelts - 1;

    // The text is copied because a block may be shown long after the input buffer it came from has
    // been given back and refilled. The held bytes of "<!--" from the previous buffer go in front,
    // so both pieces form one record.
    zlv_buf_t *b = zlv_create_temp_buf(r->pool, nheld + len);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    b->last = zlv_cpymem(b->last, held, nheld);
    b->last = zlv_cpymem(b->last, data, len);

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;
    cl->next = nullptr;

    // Walks to the end of the chain so that the pieces stay in page order. An empty block starts
    // with a null pointer, and the same loop then fills `bufs` itself.
    zlv_chain_t **ll = &bl->bufs;
    while (*ll) {
        ll = &(*ll)->next;
    }
    *ll = cl;

    return ZLV_OK;
}

// A command skipped while the output is off inside a block is recorded as
// text, so that the block's commands run where it is used as a stub.
zlv_int_t
zlv_http_ssi_block_command(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx)
{
    auto *param = (zlv_http_header_elt_t *) ctx->params.elts;

    // Counts "<!--#" (5), the name and " -->" (4), and for each parameter a space, the key, an
    // equals sign with a quote, the value and the closing quote. The command echo with var="a"
    // needs 5 + 4 + 4 + (1 + 3 + 2 + 1 + 1) = 21 bytes.
    size_t len = 5 + ctx->command.len + 4;
    for (zlv_uint_t i = 0; i < ctx->params.nelts; i++) {
        len += 1 + param[i].key.len + 2 + param[i].value.len + 1;
    }

    auto *text = (u_char *) zlv_pnalloc(r->pool, len);
    if (text == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_cpymem(text, "<!--#", 5);
    p = zlv_cpymem(p, ctx->command.data, ctx->command.len);

    // Values still contain their backslashes, because the parser stores them as written. Copying
    // them unchanged therefore lets the text be parsed a second time with the same escapes.
    for (zlv_uint_t i = 0; i < ctx->params.nelts; i++) {
        *p++ = ' ';
        p = zlv_cpymem(p, param[i].key.data, param[i].key.len);
        *p++ = '=';
        *p++ = '"';
        p = zlv_cpymem(p, param[i].value.data, param[i].value.len);
        *p++ = '"';
    }

    p = zlv_cpymem(p, " -->", 4);
    assert((size_t) (p - text) == len);

    return zlv_http_ssi_block_append(r, ctx, nullptr, 0, text, len);
}

// Drives the whole module. It queues the input, lets the parser find the end of the text or of a
// command, emits or records the text, checks the command and calls its handler. All progress is
// kept in the context, so the function can return at any command and go on from ctx->pos at the
// next call.
zlv_int_t
zlv_http_ssi_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx = (zlv_http_ssi_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_ssi_filter_module);

    // Three cases have no work here: the response is not processed, the context on the page
    // belongs to a subrequest, or there is neither new nor queued input and no record still on its
    // way. In the last case busy records must be looked after even without new input.
    if (ctx == nullptr || (ctx->shared && r == r->main)
        || (in == nullptr && ctx->buf == nullptr && ctx->in == nullptr
            && ctx->filter_out.busy == nullptr))
    {
        return zlv_http_next_body_filter(r, in);
    }

    // Whatever comes now is queued behind what is still being parsed.
    if (in) {
        // Queued before the wait test below, since a return from there must not lose the new
        // buffers. The chain links are new while the buffer records are shared with the caller.
        if (zlv_chain_add_copy(r->pool, &ctx->in, in) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_connection_t *c = r->connection;

    if (ctx->wait) {
        // Another request currently owns the connection's output, so nothing may be passed on. The
        // page stays where it is and its input remains queued.
        if (r != c->data) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0,
                          "http ssi filter wait \"%V?%V\" non-active", &ctx->wait->uri,
                          &ctx->wait->args);
            return ZLV_AGAIN;
        }

        if (!ctx->wait->done) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http ssi filter wait \"%V?%V\"",
                          &ctx->wait->uri, &ctx->wait->args);
            // The awaited subrequest is not finished. Calling the next filter with no data lets
            // output that was handed on earlier make progress while parsing stays stopped.
            return zlv_http_next_body_filter(r, nullptr);
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http ssi filter wait \"%V?%V\" done",
                      &ctx->wait->uri, &ctx->wait->args);

        // From here the parser continues behind the include command, in the same buffer if it was
        // not used up. Clearing the pointer also allows the next waited include.
        ctx->wait = nullptr;
    }

    auto *slcf =
        (zlv_http_ssi_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_ssi_filter_module);
    auto *smcf =
        (zlv_http_ssi_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_ssi_filter_module);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http ssi filter \"%V?%V\"", &r->uri, &r->args);

    while (ctx->in || ctx->buf) {
        // A buffer left from an earlier call is continued at its old ctx->pos. Only a newly taken
        // one starts at its first byte.
        if (ctx->buf == nullptr) {
            ctx->buf = ctx->in->buf;
            ctx->in = ctx->in->next;
            ctx->pos = ctx->buf->pos;
        }

        // Outside a command the text begins right here. In any other state both pointers stay
        // null, which tells the parser that the start of this buffer may belong to a command that
        // began in an earlier one.
        if (ctx->state == ssi_start_state) {
            ctx->copy_start = ctx->pos;
            ctx->copy_end = ctx->pos;
        }

        // Points to the last record made from this input buffer, or is null when there is none
        // that can stand for its end. The code after the inner loop attaches the input buffer to
        // it.
        zlv_buf_t *b = nullptr;

        // A buffer without bytes, such as one that merely marks the end of the response, skips
        // this loop and goes straight to the closing step.
        while (ctx->pos < ctx->buf->last) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "saved: %uz state: %ui", ctx->saved,
                          ctx->state);

            zlv_int_t rc = zlv_http_ssi_parse(r, ctx);

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "parse: %i, looked: %uz %p-%p", rc,
                          ctx->looked, ctx->copy_start, ctx->copy_end);

            if (rc == ZLV_ERROR) {
                return rc;
            }

            // The bytes of "<!--" held back from the previous buffer are
            // text once the parser has left the match they began; that may
            // be so even when this buffer adds nothing to pass on (its
            // first byte opens a new command).
            bool held_text =
                ctx->saved
                && !(ctx->state >= ssi_tag_state && ctx->state <= ssi_sharp_state
                     && ctx->looked == ctx->saved + (size_t) (ctx->pos - ctx->buf->pos));

            if (ctx->copy_start != ctx->copy_end || held_text) {
                if (ctx->output) {
                    if (held_text) {
                        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "saved: %uz", ctx->saved);

                        // The held bytes lie in a buffer that may be gone, but they can be nothing
                        // else than the beginning of "<!--", so the constant string supplies them.
                        b = zlv_http_ssi_out_memory(r, ctx, zlv_http_ssi_string, ctx->saved);
                        if (b == nullptr) {
                            return ZLV_ERROR;
                        }
                    }

                    if (ctx->copy_start != ctx->copy_end) {
                        b = zlv_http_ssi_out_buf(r, ctx);
                        if (b == nullptr) {
                            return ZLV_ERROR;
                        }

                        zlv_buf_slice(b, ctx->buf, ctx->copy_start, ctx->copy_end);

                        // A part below ssi_min_file_chunk goes from memory.
                        if (b->in_file && slcf->min_file_chunk >= (size_t) (b->last - b->pos)) {
                            // A part of exactly ssi_min_file_chunk bytes goes from memory too.
                            // With the default of 1024, a part of 1024 bytes does, and one of 1025
                            // keeps its file reference.
                            b->in_file = 0;
                        }
                    }

                } else if (ctx->block) {
                    if (zlv_http_ssi_block_append(r, ctx, zlv_http_ssi_string,
                                                  held_text ? ctx->saved : 0, ctx->copy_start,
                                                  (size_t) (ctx->copy_end - ctx->copy_start))
                        != ZLV_OK)
                    {
                        return ZLV_ERROR;
                    }
                }

                if (held_text) {
                    // Cleared also when the output is off and no block is recorded, where the held
                    // bytes are dropped. Otherwise they would appear in front of later text.
                    ctx->saved = 0;
                }
            }

            // Behind a finished command the next text starts at pos. When the buffer ended inside
            // a command, null pointers keep that command's bytes from being passed on as text with
            // the next buffer.
            if (ctx->state == ssi_start_state) {
                ctx->copy_start = ctx->pos;
                ctx->copy_end = ctx->pos;
            } else {
                ctx->copy_start = nullptr;
                ctx->copy_end = nullptr;
            }

            if (rc == ZLV_AGAIN) {
                continue;
            }

            // The text before the command is no longer the last thing made from this buffer, since
            // the handler may add records or the output may be flushed. Keeping the old pointer
            // could mark the buffer consumed too early.
            b = nullptr;

            if (rc == ZLV_OK) {
                // The parser has computed ctx->key byte by byte while it read the name, so the
                // name is not hashed again.
                auto *cmd = (zlv_http_ssi_command_t *) zlv_hash_find(
                    &smcf->hash, ctx->key, ctx->command.data, ctx->command.len);

                if (cmd == nullptr) {
                    // In a part of the page that is switched off an unknown command causes neither
                    // a log entry nor an error text.
                    if (ctx->output) {
                        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "invalid SSI command: \"%V\"",
                                      &ctx->command);
                        goto ssi_error;
                    }

                    continue;
                }

                // With the output off, a command inside a block is recorded as text instead of
                // being run. Outside a block, only the conditional ones go on, because elif, else
                // and endif must be able to switch the output on again.
                if (!ctx->output && !cmd->block) {
                    if (ctx->block) {
                        if (zlv_http_ssi_block_command(r, ctx) != ZLV_OK) {
                            return ZLV_ERROR;
                        }
                        continue;
                    }

                    if (cmd->conditional == 0) {
                        continue;
                    }
                }

                // After "if" or "elif" the context holds 1, which suits elif, else and endif.
                // After "else" it holds 2: 2 > 1 refuses another elif or else, while endif has 2
                // and passes. Without an open "if" the value is 0 and all three are refused.
                if (cmd->conditional
                    && (ctx->conditional == 0 || ctx->conditional > cmd->conditional)) {
                    zlv_log_error(ZLV_LOG_ERR, c->log, 0, "invalid context of SSI command: \"%V\"",
                                  &ctx->command);
                    goto ssi_error;
                }

                // The parser turns a 17th parameter into an error while reading, so the count that
                // arrives here fits the array below.
                if (ctx->params.nelts > ZLV_HTTP_SSI_MAX_PARAMS) {
                    zlv_log_error(ZLV_LOG_ERR, c->log, 0, "too many SSI command parameters: \"%V\"",
                                  &ctx->command);
                    goto ssi_error;
                }

                zlv_str_t *params[ZLV_HTTP_SSI_MAX_PARAMS + 1];
                // Null must mean that a parameter is absent, for the duplicate test below as well
                // as for the handlers.
                zlv_memzero(params, sizeof(params));

                {
                    auto *param = (zlv_http_header_elt_t *) ctx->params.elts;

                    for (zlv_uint_t i = 0; i < ctx->params.nelts; i++) {
                        zlv_http_ssi_param_t *prm = cmd->params;

                        // The lengths are compared first, so a name that is merely the beginning
                        // of a known one does not match. Names are case-sensitive here.
                        for (; prm->name.len; prm++) {
                            if (param[i].key.len == prm->name.len
                                && zlv_strncmp(param[i].key.data, prm->name.data, prm->name.len)
                                       == 0)
                            {
                                break;
                            }
                        }

                        if (prm->name.len == 0) {
                            zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                                          "invalid parameter name: \"%V\" in \"%V\" SSI command",
                                          &param[i].key, &ctx->command);
                            goto ssi_error;
                        }

                        if (!prm->multiple) {
                            if (params[prm->index]) {
                                zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                                              "duplicate \"%V\" parameter in \"%V\" SSI command",
                                              &param[i].key, &ctx->command);
                                goto ssi_error;
                            }

                            // The handler gets a pointer to the parser's own record, which the
                            // next command overwrites. A handler that keeps a value has to copy
                            // the string record, though the bytes behind it stay valid.
                            params[prm->index] = &param[i].value;
                            continue;
                        }

                        zlv_uint_t index = prm->index;
                        while (index < ZLV_HTTP_SSI_MAX_PARAMS && params[index]) {
                            index++;
                        }
                        params[index] = &param[i].value;
                    }

                    // Runs over the command's table instead of the given parameters, as a missing
                    // one leaves no trace in the list.
                    for (zlv_http_ssi_param_t *prm = cmd->params; prm->name.len; prm++) {
                        if (prm->mandatory && params[prm->index] == nullptr) {
                            zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                                          "mandatory \"%V\" parameter is absent in \"%V\" SSI "
                                          "command",
                                          &prm->name, &ctx->command);
                            goto ssi_error;
                        }
                    }
                }

                if (cmd->flush && ctx->filter_out.out) {
                    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "ssi flush");

                    // Only a hard error stops here. If the next filter could not send everything,
                    // the command still runs and the unsent records wait in the busy list.
                    if (zlv_http_ssi_output(r, ctx) == ZLV_ERROR) {
                        return ZLV_ERROR;
                    }
                }

                rc = cmd->handler(r, ctx, params);

                if (rc == ZLV_OK) {
                    continue;
                }

                if (rc == ZLV_DONE || rc == ZLV_AGAIN || rc == ZLV_ERROR) {
                    // The current buffer is still held when a handler stops the filter, so the bit
                    // is set and the request is not taken for finished while the rest of the page
                    // waits to be parsed.
                    if (ctx->in || ctx->buf) {
                        r->buffered |= ZLV_HTTP_SSI_BUFFERED;
                    } else {
                        r->buffered &= ~ZLV_HTTP_SSI_BUFFERED;
                    }

                    return rc;
                }
            }

            // An SSI error: the page goes on after the error text.
        ssi_error:

            // Silent errors drop the message from the page but not from the log. Either way
            // parsing goes on behind the faulty command.
            if (slcf->silent_errors) {
                continue;
            }

            b = zlv_http_ssi_out_memory(r, ctx, ctx->errmsg.data, ctx->errmsg.len);
            if (b == nullptr) {
                return ZLV_ERROR;
            }
        }

        // A memory buffer must be reported as consumed once its parts are sent, and the last
        // buffer must pass its end mark on. A buffer that is neither needs no closing record.
        if (ctx->buf->last_buf || zlv_buf_in_memory(ctx->buf)) {
            if (b == nullptr) {
                b = zlv_http_ssi_out_buf(r, ctx);
                if (b == nullptr) {
                    return ZLV_ERROR;
                }
                // Nothing was made from the end of this buffer, for instance because it ended with
                // a command or lay in a switched-off branch. An empty record takes its place,
                // marked sync because it carries no bytes.
                b->sync = 1;
            }

            b->last_buf = ctx->buf->last_buf;
            // Must be the last record made from the input buffer. Records are sent in order, so
            // once this one is gone the slices before it are gone as well and the input buffer can
            // be released.
            b->shadow = ctx->buf;

            if (!slcf->ignore_recycled_buffers) {
                b->recycled = ctx->buf->recycled;
            }
        }

        ctx->buf = nullptr;
        // The bytes of an unfinished "<!--" at the end of this buffer were not passed on, so their
        // number is remembered for the next one. It is 0 when the buffer ended in plain text or
        // inside a command.
        ctx->saved = ctx->looked;
    }

    if (ctx->filter_out.out == nullptr && ctx->filter_out.busy == nullptr) {
        return ZLV_OK;
    }

    return zlv_http_ssi_output(r, ctx);
}

} // namespace

// --- the parser ---

namespace {

// A command ends at p: the next parse starts after it, and the text before
// the command is what the caller passes on.
void
zlv_http_ssi_command_end(zlv_http_ssi_ctx_t *ctx, u_char *p, size_t looked, u_char *copy_end)
{
    // Leaves the context ready for the next call, which will see plain text behind the ">".
    // `looked` is already 0 at this point, because the "#" that opened the command reset it.
    ctx->state = ssi_start_state;
    ctx->pos = p + 1;
    ctx->looked = looked;
    ctx->copy_end = copy_end;

    // A null start with a known end means that the buffer opened inside an unfinished match which
    // turned out to be text. The text to pass on then begins at the buffer's first byte. If the
    // end is null too, the command began in an earlier buffer and there is no text.
    if (ctx->copy_start == nullptr && copy_end) {
        ctx->copy_start = ctx->buf->pos;
    }
}

} // namespace

// A state machine that takes one byte at a time and stops at the end of the buffer or of a
// command. State, match length and text end are worked on in local variables and written back on
// each of those exits, but not when memory runs out, after which the context must not be used for
// parsing again.
zlv_int_t
zlv_http_ssi_parse(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx)
{
    zlv_log_t *log = r->connection->log;

    zlv_uint_t state = ctx->state;
    size_t looked = ctx->looked;
    u_char *last = ctx->buf->last;
    u_char *copy_end = ctx->copy_end;
    u_char *p = ctx->pos;
    u_char ch;

    for (; p < last; p++) {
        ch = *p;

        // Most of a page is plain text, so the bytes between commands are handled by this tight
        // loop and do not go through the switch below.
        if (state == ssi_start_state) {
            // The fast scan to the next "<".
            for (;;) {
                if (ch == '<') {
                    // The text provisionally ends before the "<". If the following bytes do not
                    // form a command, the end is moved forward again.
                    copy_end = p;
                    looked = 1;
                    state = ssi_tag_state;
                    goto tag_started;
                }

                if (++p == last) {
                    break;
                }

                ch = *p;
            }

            // The buffer ended in plain text, so all of it up to p may be passed on and no bytes
            // are held back.
            ctx->state = state;
            ctx->pos = p;
            ctx->looked = looked;
            ctx->copy_end = p;

            if (ctx->copy_start == nullptr) {
                ctx->copy_start = ctx->buf->pos;
            }

            return ZLV_AGAIN;

        tag_started:

            continue;
        }

        switch (state) {

        case ssi_start_state:
            break;

        case ssi_tag_state:
            switch (ch) {
            case '!':
                looked = 2;
                state = ssi_comment0_state;
                break;

            // In "<<!--#" the first "<" is text and the second may open the command. The text end
            // moves to the second one while `looked` stays 1.
            case '<':
                copy_end = p;
                break;

            default:
                copy_end = p;
                looked = 0;
                state = ssi_start_state;
                break;
            }
            break;

        case ssi_comment0_state:
        case ssi_comment1_state:
        case ssi_sharp_state:
            if (state == ssi_comment0_state && ch == '-') {
                looked = 3;
                state = ssi_comment1_state;
                break;
            }

            if (state == ssi_comment1_state && ch == '-') {
                looked = 4;
                state = ssi_sharp_state;
                break;
            }

            // The comment opening is complete only with "#". An ordinary HTML comment fails here
            // and becomes text again.
            if (state == ssi_sharp_state && ch == '#') {
                // The held-back bytes of the previous buffer open this
                // command: they are not text.
                if (p - ctx->buf->pos < 4) {
                    ctx->saved = 0;
                }
                looked = 0;
                state = ssi_precommand_state;
                break;
            }

            // The partial match is text, but this "<" may start a new one. For "<!<!--#" the text
            // end moves to the second "<".
            if (ch == '<') {
                copy_end = p;
                looked = 1;
                state = ssi_tag_state;
                break;
            }

            copy_end = p;
            looked = 0;
            state = ssi_start_state;
            break;

        case ssi_precommand_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                break;

            default:
                // One name buffer serves the whole request. ctx->command is therefore valid only
                // until the next command starts.
                if (ctx->command.data == nullptr) {
                    ctx->command.data = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_SSI_COMMAND_LEN);
                    if (ctx->command.data == nullptr) {
                        return ZLV_ERROR;
                    }
                }

                ctx->command.data[0] = ch;
                ctx->command.len = 1;
                // Start of the running hash, continued with zlv_hash for each further byte. The
                // final value must agree with zlv_hash_key, with which the command hash is built,
                // or no lookup would succeed.
                ctx->key = ch;
                // Resetting the count reuses the array, including any growth from an earlier
                // command.
                ctx->params.nelts = 0;

                state = ssi_command_state;
                break;
            }
            break;

        case ssi_command_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                state = ssi_preparam_state;
                break;

            // A "-" ends the name, so a command may be closed without a space before "-->". It
            // also means that a command name cannot contain a "-".
            case '-':
                state = ssi_comment_end0_state;
                break;

            default:
                // The buffer holds exactly 32 bytes and no ending zero, so the 33rd byte is
                // refused before it is written.
                if (ctx->command.len == ZLV_HTTP_SSI_COMMAND_LEN) {
                    zlv_log_error(ZLV_LOG_ERR, log, 0, "the \"%V%c...\" SSI command is too long",
                                  &ctx->command, ch);
                    state = ssi_error_state;
                    break;
                }

                ctx->command.data[ctx->command.len++] = ch;
                ctx->key = zlv_hash(ctx->key, ch);
            }
            break;

        case ssi_preparam_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                break;

            case '-':
                state = ssi_comment_end0_state;
                break;

            default:
                // The limit holds while the list is read, so no page makes
                // room for more parameters than a command can take.
                if (ctx->params.nelts == ZLV_HTTP_SSI_MAX_PARAMS) {
                    zlv_log_error(ZLV_LOG_ERR, log, 0, "too many SSI command parameters: \"%V\"",
                                  &ctx->command);
                    state = ssi_error_state;
                    break;
                }

                // The push may move the array to new memory. That is why ctx->param is fetched
                // anew for each parameter and no older element pointer is kept.
                ctx->param = (zlv_http_header_elt_t *) zlv_array_push(&ctx->params);
                if (ctx->param == nullptr) {
                    return ZLV_ERROR;
                }

                ctx->param->key.len = 1;
                ctx->param->key.data = (u_char *) zlv_pnalloc(r->pool, ZLV_HTTP_SSI_PARAM_LEN);
                if (ctx->param->key.data == nullptr) {
                    return ZLV_ERROR;
                }

                ctx->param->key.data[0] = ch;

                ctx->param->value.len = 0;

                // The full-size buffer left over from a short value is used again. The extra byte
                // in a new one is room behind the longest permitted value.
                if (ctx->value_buf == nullptr) {
                    ctx->param->value.data = (u_char *) zlv_pnalloc(r->pool, ctx->value_len + 1);
                    if (ctx->param->value.data == nullptr) {
                        return ZLV_ERROR;
                    }

                } else {
                    ctx->param->value.data = (u_char *) ctx->value_buf;
                }

                state = ssi_param_state;
                break;
            }
            break;

        case ssi_param_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                state = ssi_preequal_state;
                break;

            case '=':
                state = ssi_prevalue_state;
                break;

            // Goes directly to the state that has seen one "-", as this byte may already begin the
            // "-->". In "<!--#echo var-->" the error then ends with this command and does not
            // swallow the text behind it.
            case '-':
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "unexpected \"-\" symbol after \"%V\" parameter in \"%V\" SSI "
                              "command",
                              &ctx->param->key, &ctx->command);
                state = ssi_error_end0_state;
                break;

            default:
                if (ctx->param->key.len == ZLV_HTTP_SSI_PARAM_LEN) {
                    zlv_log_error(ZLV_LOG_ERR, log, 0,
                                  "too long \"%V%c...\" parameter in \"%V\" SSI command",
                                  &ctx->param->key, ch, &ctx->command);
                    state = ssi_error_state;
                    break;
                }

                ctx->param->key.data[ctx->param->key.len++] = ch;
            }
            break;

        case ssi_preequal_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                break;

            case '=':
                state = ssi_prevalue_state;
                break;

            default:
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "unexpected \"%c\" symbol after \"%V\" parameter in \"%V\" SSI "
                              "command",
                              ch, &ctx->param->key, &ctx->command);
                // As in the parameter state, a "-" counts as the first byte of a possible "-->".
                state = ch == '-' ? ssi_error_end0_state : ssi_error_state;
                break;
            }
            break;

        case ssi_prevalue_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                break;

            case '"':
                state = ssi_double_quoted_value_state;
                break;

            case '\'':
                state = ssi_quoted_value_state;
                break;

            default:
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "unexpected \"%c\" symbol before value of \"%V\" parameter in "
                              "\"%V\" SSI command",
                              ch, &ctx->param->key, &ctx->command);
                state = ch == '-' ? ssi_error_end0_state : ssi_error_state;
                break;
            }
            break;

        case ssi_double_quoted_value_state:
        case ssi_quoted_value_state:
        case ssi_quoted_symbol_state:
            // The byte after a backslash is stored whatever it is, so an escaped quote does not
            // end the value. The state returns to the kind of quote that was open.
            if (state == ssi_quoted_symbol_state) {
                state = ctx->saved_state;

            } else if ((state == ssi_double_quoted_value_state && ch == '"')
                       || (state == ssi_quoted_value_state && ch == '\''))
            {
                // The value is complete: a short one moves to a buffer of
                // its own size and the large buffer serves the next one.
                zlv_http_header_elt_t *param = ctx->param;

                // With the default limit of 255 the bound is 127. A value of 125 bytes (126 with
                // the spare one) is copied and frees the large buffer, while one of 126 bytes
                // keeps the large buffer as its own. In both cases finished values are not
                // overwritten, which the names and texts kept by set, block and config depend on.
                if (param->value.len + 1 < ctx->value_len / 2) {
                    auto *v = (u_char *) zlv_pnalloc(r->pool, param->value.len + 1);
                    if (v == nullptr) {
                        return ZLV_ERROR;
                    }

                    zlv_memcpy(v, param->value.data, param->value.len);
                    ctx->value_buf = param->value.data;
                    param->value.data = v;

                } else {
                    // The large buffer now belongs to this value, so the next parameter has to
                    // allocate another.
                    ctx->value_buf = nullptr;
                }

                state = ssi_postparam_state;
                break;

            } else if (ch == '\\') {
                ctx->saved_state = state;
                state = ssi_quoted_symbol_state;
            }

            // Tested before the write, so a value may have value_len bytes and one more is an
            // error.
            if (ctx->param->value.len == ctx->value_len) {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "too long \"%V%c...\" value of \"%V\" parameter in \"%V\" SSI "
                              "command",
                              &ctx->param->value, ch, &ctx->param->key, &ctx->command);
                state = ssi_error_state;
                break;
            }

            ctx->param->value.data[ctx->param->value.len++] = ch;
            break;

        case ssi_postparam_state:
            switch (ch) {
            case ' ':
            case CR:
            case LF:
            case '\t':
                // A space is required between parameters. A byte that follows the closing quote
                // directly, other than "-", is an error.
                state = ssi_preparam_state;
                break;

            case '-':
                state = ssi_comment_end0_state;
                break;

            default:
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "unexpected \"%c\" symbol after \"%V\" value of \"%V\" parameter "
                              "in \"%V\" SSI command",
                              ch, &ctx->param->value, &ctx->param->key, &ctx->command);
                state = ssi_error_state;
                break;
            }
            break;

        case ssi_comment_end0_state:
        case ssi_comment_end1_state:
            if (state == ssi_comment_end0_state && ch == '-') {
                state = ssi_comment_end1_state;
                break;
            }

            if (state == ssi_comment_end1_state && ch == '>') {
                zlv_http_ssi_command_end(ctx, p, looked, copy_end);
                return ZLV_OK;
            }

            zlv_log_error(ZLV_LOG_ERR, log, 0, "unexpected \"%c\" symbol in \"%V\" SSI command", ch,
                          &ctx->command);
            state = ssi_error_state;
            break;

        // Skips the rest of a malformed command. Quotes have no meaning here, so a "-->" within a
        // value also ends the skipping.
        case ssi_error_state:
            if (ch == '-') {
                state = ssi_error_end0_state;
            }
            break;

        case ssi_error_end0_state:
            state = ch == '-' ? ssi_error_end1_state : ssi_error_state;
            break;

        case ssi_error_end1_state:
            if (ch == '>') {
                zlv_http_ssi_command_end(ctx, p, looked, copy_end);
                // The caller prints the error text at this point, after the text that stood before
                // the command.
                return ZLV_HTTP_SSI_ERROR;
            }

            state = ssi_error_state;
            break;

        default:
            assert(0);
            return ZLV_ERROR;
        }
    }

    ctx->state = state;
    ctx->pos = p;
    ctx->looked = looked;

    // In the start state the text reaches up to p. In the other states it ends before the "<" that
    // opened the match, and it is null when that "<" lies in an earlier buffer.
    ctx->copy_end = (state == ssi_start_state) ? p : copy_end;

    if (ctx->copy_start == nullptr && ctx->copy_end) {
        ctx->copy_start = ctx->buf->pos;
    }

    return ZLV_AGAIN;
}

namespace {

// --- variables and string evaluation ---

// The SSI variable of that (lower-case) name, or a capture of the last
// match for a one-digit name; none when there is no such variable.
zlv_str_t *
zlv_http_ssi_get_variable(zlv_http_request_t *r, zlv_str_t *name, zlv_uint_t key)
{
    zlv_http_ssi_ctx_t *ctx = zlv_http_ssi_main_ctx(r);

    if (ctx == nullptr) {
        return nullptr;
    }

    if (name->len == 1 && name->data[0] >= '0' && name->data[0] <= '9') {
        zlv_uint_t n = name->data[0] - '0';

        // A number beyond the groups of the last match is not an error: the search goes on among
        // the variables, where a one-digit name may have been set.
        if (n < ctx->ncaptures) {
            // Offsets are stored in pairs of start and end. Group 1 uses elements 2 and 3, and
            // with the offsets 4 and 7 its value is 3 bytes long.
            n *= 2;

            // A copy: setting it changes nothing of the match.
            auto *value = (zlv_str_t *) zlv_palloc(r->pool, sizeof(zlv_str_t));
            if (value == nullptr) {
                return nullptr;
            }

            // A group that took no part in the match has a negative offset. It yields an empty
            // string with a valid pointer, so the variable counts as found.
            if (ctx->captures[n] < 0) {
                *value = zlv_http_ssi_null_string;
                value->data = (u_char *) "";
            } else {
                value->data = ctx->captures_data + ctx->captures[n];
                value->len = (size_t) (ctx->captures[n + 1] - ctx->captures[n]);
            }

            return value;
        }
    }

    if (ctx->variables == nullptr) {
        return nullptr;
    }

    zlv_list_part_t *part = &ctx->variables->part;
    auto *var = (zlv_http_ssi_var_t *) part->elts;

    // The list consists of linked parts. After the step to the next part the first element is read
    // without a further test, so a linked part must hold at least one.
    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }

            part = part->next;
            var = (zlv_http_ssi_var_t *) part->elts;
            i = 0;
        }

        if (name->len != var[i].name.len) {
            continue;
        }

        // The stored hash is a cheap filter that avoids most string comparisons.
        if (key != var[i].key) {
            continue;
        }

        if (zlv_strncmp(name->data, var[i].name.data, name->len) == 0) {
            return &var[i].value;
        }
    }

    return nullptr;
}

// Sets (or adds) an SSI variable in the main context.
zlv_int_t
zlv_http_ssi_set_variable(zlv_http_request_t *r, zlv_str_t *name, zlv_uint_t key, zlv_str_t *value,
                          zlv_str_t **slot)
{
    zlv_str_t *vv = zlv_http_ssi_get_variable(r, name, key);

    if (vv) {
        *vv = *value;
        if (slot) {
            *slot = vv;
        }
        return ZLV_OK;
    }

    zlv_http_ssi_ctx_t *mctx = zlv_http_ssi_main_ctx(r);

    if (mctx->variables == nullptr) {
        mctx->variables = zlv_list_create(r->pool, 4, sizeof(zlv_http_ssi_var_t));
        if (mctx->variables == nullptr) {
            return ZLV_ERROR;
        }
    }

    auto *var = (zlv_http_ssi_var_t *) zlv_list_push(mctx->variables);
    if (var == nullptr) {
        return ZLV_ERROR;
    }

    // The name and value bytes are shared, not copied, so they must outlive the request's use of
    // the variable. Overwriting a variable later replaces these records and leaves the old bytes
    // intact for output already queued.
    var->name = *name;
    var->key = key;
    var->value = *value;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "set: \"%V\"=\"%V\"", name, value);

    if (slot) {
        *slot = &var->value;
    }

    return ZLV_OK;
}

// The first byte outside this set ends a variable name: "$a-b" is the variable a followed by the
// text "-b". Braces are needed where a letter, digit or underscore follows.
inline bool
zlv_http_ssi_name_byte(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
           || ch == '_';
}

// Copies text with its escapes removed: a backslash before a backslash,
// quote or "$" goes; before any other byte it stays. With `stop_at_dollar`
// the copy ends at the first unescaped "$". Returns the bytes read.
size_t
zlv_http_ssi_unescape(u_char *dst, size_t *written, const u_char *src, size_t len,
                      bool stop_at_dollar)
{
    size_t i = 0;
    u_char *p = dst;
    bool quoted = false;

    for (; i < len; i++) {
        u_char ch = src[i];

        if (quoted) {
            quoted = false;
            if (ch != '\\' && ch != '\'' && ch != '"' && ch != '$') {
                *p++ = '\\';
            }
            *p++ = ch;
            continue;
        }

        if (ch == '\\') {
            quoted = true;
            continue;
        }

        if (ch == '$' && stop_at_dollar) {
            break;
        }

        *p++ = ch;
    }

    // A backslash at the very end escapes nothing and is kept as text.
    if (quoted) {
        *p++ = '\\';
    }

    *written = (size_t) (p - dst);
    return i;
}

// The current URI up to and including its last "/".
zlv_str_t
zlv_http_ssi_uri_prefix(zlv_http_request_t *r)
{
    zlv_str_t prefix = zlv_null_string;

    for (size_t i = r->uri.len; i; i--) {
        if (r->uri.data[i - 1] == '/') {
            prefix.data = r->uri.data;
            prefix.len = i;
            break;
        }
    }

    return prefix;
}

// Evaluates the variables of `text` into a new string (the name bytes are
// lower-cased in place). ZLV_OK, ZLV_HTTP_SSI_ERROR (logged) or ZLV_ERROR.
zlv_int_t
zlv_http_ssi_evaluate_string(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t *text,
                             zlv_uint_t flags)
{
    zlv_str_t prefix = zlv_null_string;
    size_t zero = (flags & ZLV_HTTP_SSI_ADD_ZERO) ? 1 : 0;

    if (zlv_http_script_variables_count(text) == 0) {
        // On the page /docs/index.html the name menu.html becomes /docs/menu.html, while
        // /menu.html is left as it is. An empty text yields the directory alone.
        if ((flags & ZLV_HTTP_SSI_ADD_PREFIX) && (text->len == 0 || text->data[0] != '/')) {
            prefix = zlv_http_ssi_uri_prefix(r);
        }

        auto *data = (u_char *) zlv_pnalloc(r->pool, prefix.len + text->len + 1 + zero);
        if (data == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = zlv_cpymem(data, prefix.data, prefix.len);
        size_t n;
        zlv_http_ssi_unescape(p, &n, text->data, text->len, false);

        text->len = prefix.len + n;
        text->data = data;

        return ZLV_OK;
    }

    // Parts: at most one per "$" plus one of text before each and after
    // the last.
    zlv_uint_t nparts = 2 * zlv_http_script_variables_count(text) + 1;
    auto *parts = (zlv_str_t *) zlv_palloc(r->pool, nparts * sizeof(zlv_str_t));
    // All text pieces are unescaped one behind the other into this buffer. It is large enough
    // because unescaping does not lengthen the text.
    auto *scratch = (u_char *) zlv_pnalloc(r->pool, text->len + 1);
    if (parts == nullptr || scratch == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t n = 0;
    size_t len = 0;
    size_t i = 0;
    u_char *sp = scratch;

    while (i < text->len) {
        if (text->data[i] == '$') {
            bool bracket = false;

            // A "$" needs a name. One that is last in the text, is followed by "{" and nothing
            // else, or by a byte that cannot be in a name makes the whole string invalid.
            if (++i == text->len) {
                goto invalid_variable;
            }

            if (text->data[i] == '{') {
                bracket = true;

                if (++i == text->len) {
                    goto invalid_variable;
                }
            }

            zlv_str_t name;
            name.data = &text->data[i];
            name.len = 0;

            while (i < text->len && zlv_http_ssi_name_byte(text->data[i])) {
                i++;
                name.len++;
            }

            if (name.len == 0) {
                goto invalid_variable;
            }

            if (bracket) {
                if (i == text->len || text->data[i] != '}') {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "the closing bracket in \"%V\" variable is missing", &name);
                    return ZLV_HTTP_SSI_ERROR;
                }

                i++;
            }

            // Lower-cases the name inside the source text, which must therefore be writable, and
            // makes variable names independent of case.
            zlv_uint_t key = zlv_hash_strlow(name.data, name.data, name.len);

            zlv_str_t *value = zlv_http_ssi_get_variable(r, &name, key);

            if (value == nullptr) {
                zlv_http_variable_value_t *vv = zlv_http_get_variable(r, &name, key);
                if (vv == nullptr) {
                    return ZLV_ERROR;
                }

                // An unknown variable adds nothing to the result and is not an error. The position
                // is already behind its name.
                if (vv->not_found) {
                    continue;
                }

                parts[n].len = vv->len;
                parts[n].data = vv->data;

            } else {
                parts[n] = *value;
            }

            len += parts[n].len;
            n++;

        } else {
            size_t w;
            // Reads at least one byte, since this branch is not entered at a "$", so the loop
            // makes progress each time.
            size_t read = zlv_http_ssi_unescape(sp, &w, &text->data[i], text->len - i, true);

            parts[n].data = sp;
            parts[n].len = w;
            sp += w;
            i += read;

            len += w;
            n++;
        }
    }

    if (flags & ZLV_HTTP_SSI_ADD_PREFIX) {
        // The first part that is not empty decides. In "$dir/x" with an empty dir the result
        // starts with "/" and gets no prefix. If all parts are empty, no prefix is added either.
        for (zlv_uint_t k = 0; k < n; k++) {
            if (parts[k].len) {
                if (parts[k].data[0] != '/') {
                    prefix = zlv_http_ssi_uri_prefix(r);
                }
                break;
            }
        }
    }

    {
        auto *data = (u_char *) zlv_pnalloc(r->pool, prefix.len + len + zero + 1);
        if (data == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = zlv_cpymem(data, prefix.data, prefix.len);

        // The values are copied here for the first time, so a later change of a variable does not
        // affect the result.
        for (zlv_uint_t k = 0; k < n; k++) {
            p = zlv_cpymem(p, parts[k].data, parts[k].len);
        }

        text->len = (size_t) (p - data);
        text->data = data;
    }

    return ZLV_OK;

invalid_variable:

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "invalid variable name in \"%V\"", text);

    return ZLV_HTTP_SSI_ERROR;
}

// --- include ---

zlv_int_t
zlv_http_ssi_stub_output(zlv_http_request_t *r, void *data, zlv_int_t rc)
{
    if (rc == ZLV_ERROR || r->connection->error || r->request_output) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi stub output: \"%V?%V\"", &r->uri,
                  &r->args);

    if (!r->header_sent) {
        // With the parent's content type the header filter of this module judges the stub like the
        // page around it. The block's commands, recorded as text, are then parsed and run in the
        // subrequest.
        r->headers_out.content_type_len = r->parent->headers_out.content_type_len;
        r->headers_out.content_type = r->parent->headers_out.content_type;

        if (zlv_http_send_header(r) == ZLV_ERROR) {
            return ZLV_ERROR;
        }
    }

    auto *out = (zlv_chain_t *) data;

    // An empty block still sends the header but has no body to follow.
    if (out == nullptr) {
        return ZLV_OK;
    }

    // Starts at the top of the body filter chain, so the recorded text passes through this filter
    // again.
    return zlv_http_output_filter(r, out);
}

zlv_int_t
zlv_http_ssi_set_variable_output(zlv_http_request_t *r, void *data, zlv_int_t rc)
{
    auto *value = (zlv_str_t *) data;

    // Without a usable response the variable keeps its former value, which is empty if the include
    // created it. On success it points at the bytes of the first output buffer, without a copy.
    if (r->headers_out.status < ZLV_HTTP_SPECIAL_RESPONSE && r->out && r->out->buf) {
        value->len = (size_t) (r->out->buf->last - r->out->buf->pos);
        value->data = r->out->buf->pos;
    }

    return rc;
}

// Checks the combination of parameters, resolves the target and starts a subrequest for it. A stub
// and a set variable are both attached as a finish handler, which is why they exclude each other.
// The return value tells the body filter whether to go on with the page or to stop until the
// subrequest is done.
zlv_int_t
zlv_http_ssi_include(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_t *log = r->connection->log;

    zlv_str_t *uri = params[ZLV_HTTP_SSI_INCLUDE_VIRTUAL];
    zlv_str_t *file = params[ZLV_HTTP_SSI_INCLUDE_FILE];
    zlv_str_t *wait = params[ZLV_HTTP_SSI_INCLUDE_WAIT];
    zlv_str_t *set = params[ZLV_HTTP_SSI_INCLUDE_SET];
    zlv_str_t *stub = params[ZLV_HTTP_SSI_INCLUDE_STUB];

    if (uri && file) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "inclusion may be either virtual=\"%V\" or file=\"%V\"",
                      uri, file);
        return ZLV_HTTP_SSI_ERROR;
    }

    if (uri == nullptr && file == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "no parameter in \"include\" SSI command");
        return ZLV_HTTP_SSI_ERROR;
    }

    if (set && stub) {
        zlv_log_error(ZLV_LOG_ERR, log, 0,
                      "\"set\" and \"stub\" cannot be used together in \"include\" SSI command");
        return ZLV_HTTP_SSI_ERROR;
    }

    bool waited = false;

    if (wait) {
        if (uri == nullptr) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"wait\" cannot be used with file=\"%V\"", file);
            return ZLV_HTTP_SSI_ERROR;
        }

        // The comparison ignores case, so "Yes" and "NO" are accepted. Anything else is an error
        // and does not fall back to a default.
        if (wait->len == 2 && zlv_strncasecmp(wait->data, (u_char *) "no", 2) == 0) {
            waited = false;

        } else if (wait->len == 3 && zlv_strncasecmp(wait->data, (u_char *) "yes", 3) == 0) {
            waited = true;

        } else {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "invalid value \"%V\" in the \"wait\" parameter",
                          wait);
            return ZLV_HTTP_SSI_ERROR;
        }
    }

    zlv_str_t target;

    if (uri) {
        target = *uri;
    } else {
        target = *file;
        // The file form is always waited for, which is also why a wait parameter is refused with
        // it above.
        waited = true;
    }

    // Works on a copy of the string record, so the parameter itself still holds the original value
    // for log messages.
    zlv_int_t rc = zlv_http_ssi_evaluate_string(r, ctx, &target, ZLV_HTTP_SSI_ADD_PREFIX);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "ssi include: \"%V\"", &target);

    zlv_str_t args = zlv_null_string;

    // Both forms name a URI of this server: a ".." segment (plain or
    // escaped) could climb out of the page's directory, so it is refused.
    if (zlv_http_parse_unsafe_uri(r, &target, &args, ZLV_HTTP_LOG_UNSAFE) != ZLV_OK) {
        return ZLV_HTTP_SSI_ERROR;
    }

    zlv_http_ssi_ctx_t *mctx = zlv_http_ssi_main_ctx(r);
    zlv_http_post_subrequest_t *psr = nullptr;
    // Stays 0 for a plain include, whose output may then be produced while the rest of the page is
    // parsed.
    zlv_uint_t flags = 0;

    if (stub) {
        zlv_http_ssi_block_t *bl = nullptr;

        // A stub must be defined before the include that names it. The search takes the first
        // match, so with two blocks of the same name the earlier one is used. Names are
        // case-sensitive.
        if (mctx->blocks) {
            auto *blocks = (zlv_http_ssi_block_t *) mctx->blocks->elts;
            for (zlv_uint_t i = 0; i < mctx->blocks->nelts; i++) {
                if (stub->len == blocks[i].name.len
                    && zlv_strncmp(stub->data, blocks[i].name.data, stub->len) == 0) {
                    bl = &blocks[i];
                    break;
                }
            }
        }

        if (bl == nullptr) {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "\"stub\"=\"%V\" for \"include\" not found", stub);
            return ZLV_HTTP_SSI_ERROR;
        }

        psr =
            (zlv_http_post_subrequest_t *) zlv_palloc(r->pool, sizeof(zlv_http_post_subrequest_t));
        if (psr == nullptr) {
            return ZLV_ERROR;
        }

        psr->handler = zlv_http_ssi_stub_output;

        // The first use sends the recorded buffers themselves. From the second use on, the counter
        // is not 0 and copies of the records are made.
        if (bl->count++) {
            // Later uses get their own records over the same bytes: the
            // first use's records have been (or are being) consumed.
            zlv_chain_t *out = nullptr;
            zlv_chain_t **ll = &out;

            for (zlv_chain_t *tl = bl->bufs; tl; tl = tl->next) {
                zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &ctx->filter_out.free);
                if (cl == nullptr) {
                    return ZLV_ERROR;
                }

                zlv_buf_t *b = cl->buf;
                *b = *tl->buf;
                // Sending may have advanced the position in the original record, so the copy is
                // set back to where the text begins. The end is not moved by sending and is taken
                // over as it is.
                b->pos = b->start;

                *ll = cl;
                cl->next = nullptr;
                ll = &cl->next;
            }

            psr->data = out;

        } else {
            psr->data = bl->bufs;
        }
    }

    if (set) {
        zlv_uint_t key = zlv_hash_strlow(set->data, set->data, set->len);
        zlv_str_t empty = zlv_null_string;
        zlv_str_t *value;

        zlv_str_t *existing = zlv_http_ssi_get_variable(r, set, key);

        // The address of the value itself is kept, not a copy of it, because the subrequest's
        // finish handler writes the response there after this function has returned.
        if (existing) {
            value = existing;
        } else if (zlv_http_ssi_set_variable(r, set, key, &empty, &value) != ZLV_OK) {
            return ZLV_ERROR;
        }

        psr =
            (zlv_http_post_subrequest_t *) zlv_palloc(r->pool, sizeof(zlv_http_post_subrequest_t));
        if (psr == nullptr) {
            return ZLV_ERROR;
        }

        psr->handler = zlv_http_ssi_set_variable_output;
        psr->data = value;

        // The response is kept in memory and does not go to the client. The page waits for it even
        // without a wait parameter, since the next command may already use the variable.
        flags |= ZLV_HTTP_SUBREQUEST_IN_MEMORY | ZLV_HTTP_SUBREQUEST_WAITED;
    }

    if (waited) {
        flags |= ZLV_HTTP_SUBREQUEST_WAITED;
    }

    zlv_http_request_t *sr;

    // A subrequest that cannot be started counts as an error of this command, so the page shows
    // the error text and continues.
    if (zlv_http_subrequest(r, &target, &args, &sr, psr, flags) != ZLV_OK) {
        return ZLV_HTTP_SSI_ERROR;
    }

    if (!waited && set == nullptr) {
        return ZLV_OK;
    }

    // The body filter does not parse while ctx->wait is set, so it is null here. ZLV_AGAIN makes
    // the filter return at once with ctx->pos behind this command, where parsing resumes when sr
    // is done.
    if (ctx->wait == nullptr) {
        ctx->wait = sr;
        return ZLV_AGAIN;
    }

    zlv_log_error(ZLV_LOG_ERR, log, 0, "can only wait for one subrequest at a time");

    return ZLV_OK;
}

// --- echo, config, set ---

zlv_int_t
zlv_http_ssi_echo(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_str_t *var = params[ZLV_HTTP_SSI_ECHO_VAR];

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi echo \"%V\"", var);

    // The name is lower-cased in place, so log messages after this point show it that way.
    zlv_uint_t key = zlv_hash_strlow(var->data, var->data, var->len);

    zlv_str_t *value = zlv_http_ssi_get_variable(r, var, key);
    zlv_str_t found;

    if (value == nullptr) {
        zlv_http_variable_value_t *vv = zlv_http_get_variable(r, var, key);
        if (vv == nullptr) {
            return ZLV_HTTP_SSI_ERROR;
        }

        // Only a variable that does not exist leads to the default. One that exists with an empty
        // value prints nothing, even if a default is given.
        if (!vv->not_found) {
            found.len = vv->len;
            found.data = vv->data;
            value = &found;
        }
    }

    if (value == nullptr) {
        value = params[ZLV_HTTP_SSI_ECHO_DEFAULT];
        if (value == nullptr) {
            value = &zlv_http_ssi_none;
        }
    }

    zlv_str_t *enc = params[ZLV_HTTP_SSI_ECHO_ENCODING];

    // The chosen encoding stays in the context and applies to later echo commands of this request
    // too. An unknown name is logged, and the value is then printed with the encoding in force
    // before.
    if (enc) {
        if (enc->len == 4 && zlv_strncmp(enc->data, "none", 4) == 0) {
            ctx->encoding = ZLV_HTTP_SSI_NO_ENCODING;
        } else if (enc->len == 3 && zlv_strncmp(enc->data, "url", 3) == 0) {
            ctx->encoding = ZLV_HTTP_SSI_URL_ENCODING;
        } else if (enc->len == 6 && zlv_strncmp(enc->data, "entity", 6) == 0) {
            ctx->encoding = ZLV_HTTP_SSI_ENTITY_ENCODING;
        } else {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "unknown encoding \"%V\" in the \"echo\" command", enc);
        }
    }

    // Returns early so that no record without bytes enters the output chain.
    if (value->len == 0) {
        return ZLV_OK;
    }

    u_char *p = value->data;
    size_t len = value->len;

    switch (ctx->encoding) {

    case ZLV_HTTP_SSI_URL_ENCODING: {
        // Called without a destination, the function counts the bytes to escape. Each of them
        // grows from one byte to three, hence the factor 2: a 3-byte value with one such byte
        // needs 3 + 2 = 5.
        size_t n = 2 * zlv_escape_uri(nullptr, value->data, value->len, ZLV_ESCAPE_HTML);
        if (n) {
            p = (u_char *) zlv_pnalloc(r->pool, len + n);
            if (p == nullptr) {
                return ZLV_HTTP_SSI_ERROR;
            }
            zlv_escape_uri(p, value->data, value->len, ZLV_ESCAPE_HTML);
            len += n;
        }
        break;
    }

    case ZLV_HTTP_SSI_ENTITY_ENCODING: {
        // Here the count is already the number of additional bytes. "a<b" becomes "a&lt;b", so n
        // is 3 and the length 6.
        size_t n = zlv_escape_html(nullptr, value->data, value->len);
        if (n) {
            p = (u_char *) zlv_pnalloc(r->pool, len + n);
            if (p == nullptr) {
                return ZLV_HTTP_SSI_ERROR;
            }
            zlv_escape_html(p, value->data, value->len);
            len += n;
        }
        break;
    }

    default:
        break;
    }

    // If nothing had to be escaped the record points at the variable's own bytes. A later set is
    // no danger to it, because that gives the variable new memory and does not write into the old.
    if (zlv_http_ssi_out_memory(r, ctx, p, len) == nullptr) {
        return ZLV_HTTP_SSI_ERROR;
    }

    return ZLV_OK;
}

// Changes the settings of this request's own context, so a config command in an included page does
// not affect the page around it. Either parameter may be missing, and that setting then stays as
// it is.
zlv_int_t
zlv_http_ssi_config(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_str_t *value = params[ZLV_HTTP_SSI_CONFIG_TIMEFMT];

    if (value) {
        // strftime wants its format ended by a zero.
        auto *fmt = (u_char *) zlv_pnalloc(r->pool, value->len + 1);
        if (fmt == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(fmt, value->data, value->len);
        fmt[value->len] = '\0';

        ctx->timefmt.len = value->len;
        ctx->timefmt.data = fmt;
    }

    value = params[ZLV_HTTP_SSI_CONFIG_ERRMSG];

    if (value) {
        // The text is taken as written, without evaluation of variables. It shares the parameter's
        // bytes, which the parser does not use again.
        ctx->errmsg = *value;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_ssi_set(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_str_t *name = params[ZLV_HTTP_SSI_SET_VAR];
    zlv_str_t value = *params[ZLV_HTTP_SSI_SET_VALUE];

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi set \"%V\" \"%V\"", name, &value);

    // Variables are replaced now and not when the new variable is read. After setting b to "$a", a
    // later change of a leaves b as it was.
    zlv_int_t rc = zlv_http_ssi_evaluate_string(r, ctx, &value, 0);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_uint_t key = zlv_hash_strlow(name->data, name->data, name->len);

    return zlv_http_ssi_set_variable(r, name, key, &value, nullptr) == ZLV_OK ? ZLV_OK : ZLV_ERROR;
}

// --- conditions ---

// A regular-expression comparison: ZLV_OK on a match (the captures are
// recorded), ZLV_DECLINED on none, ZLV_HTTP_SSI_ERROR.
zlv_int_t
zlv_http_ssi_regex_match(zlv_http_request_t *r, zlv_str_t *pattern, zlv_str_t *str)
{
    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_regex_compile_t rgc;
    zlv_memzero(&rgc, sizeof(zlv_regex_compile_t));

    rgc.pattern = *pattern;
    rgc.pool = r->pool;
    rgc.err.len = ZLV_MAX_CONF_ERRSTR;
    rgc.err.data = errstr;

    if (zlv_regex_compile(&rgc) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "%V", &rgc.err);
        return ZLV_HTTP_SSI_ERROR;
    }

    // Three ints for each group, with the whole match as group 0. A pattern with 2 groups gets 9
    // ints, and the pairs of offsets occupy the first 6.
    zlv_uint_t n = (rgc.captures + 1) * 3;

    auto *captures = (int *) zlv_palloc(r->pool, n * sizeof(int));
    if (captures == nullptr) {
        return ZLV_HTTP_SSI_ERROR;
    }

    zlv_int_t rc = zlv_regex_exec(rgc.regex, str, captures, n);

    if (rc == ZLV_REGEX_NO_MATCHED) {
        return ZLV_DECLINED;
    }

    if (rc < 0) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"", rc, str, pattern);
        return ZLV_HTTP_SSI_ERROR;
    }

    // A return of 0 says that the match succeeded without a count of groups, so all groups of the
    // pattern are taken as recorded.
    if (rc == 0) {
        rc = rgc.captures + 1;
    }

    zlv_http_ssi_ctx_t *mctx = zlv_http_ssi_main_ctx(r);

    mctx->ncaptures = (zlv_uint_t) rc;
    mctx->captures = captures;
    // The offsets refer to this string, so it must live as long as the captures. The caller passes
    // the evaluated left side, which lies in pool memory and not on the stack.
    mctx->captures_data = str->data;

    // Named groups become SSI variables of their names.
    u_char *p = rgc.names;

    for (uint32_t i = 0; i < rgc.named_captures; i++, p += rgc.name_size) {
        // An entry of the PCRE name table starts with the group number in two bytes, high byte
        // first, followed by the zero-ended name. The bytes 0 and 2 stand for group 2, whose
        // offsets are elements 4 and 5.
        zlv_uint_t group = ((zlv_uint_t) p[0] << 8) | p[1];

        zlv_str_t name;
        name.data = &p[2];
        name.len = zlv_strlen(name.data);

        zlv_str_t value = zlv_null_string;
        value.data = (u_char *) "";

        // A group that took no part in the match sets its variable to the empty string. Otherwise
        // the variable would still show the value of an earlier match.
        if ((zlv_int_t) group < rc && captures[2 * group] >= 0) {
            value.data = str->data + captures[2 * group];
            value.len = (size_t) (captures[2 * group + 1] - captures[2 * group]);
        }

        zlv_uint_t key = zlv_hash_key(name.data, name.len);

        if (zlv_http_ssi_set_variable(r, &name, key, &value, nullptr) != ZLV_OK) {
            return ZLV_HTTP_SSI_ERROR;
        }
    }

    return ZLV_OK;
}

// The bytes that may form the left side of an expression. Upper-case letters are missing because
// the loop in zlv_http_ssi_if handles them before this test. A space, "=" or "!" is not included
// and so ends the left side.
inline bool
zlv_http_ssi_left_byte(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '$' || ch == '{'
           || ch == '}' || ch == '_' || ch == '"' || ch == '\'';
}

// Serves both "if" and "elif". An expression is a left side alone, which is true when its value is
// not empty, or a left side, "=" or "!=" and a right side, which is text or a pattern between
// slashes. On an error the condition state in the context is left unchanged.
zlv_int_t
zlv_http_ssi_if(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_t *log = r->connection->log;

    // The length 2 identifies "if", as "elif" has 4 letters. Conditions cannot be nested because
    // the context has room for the state of one only.
    if (ctx->command.len == 2 && ctx->conditional) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "the \"if\" command inside the \"if\" command");
        return ZLV_HTTP_SSI_ERROR;
    }

    // An earlier branch was already taken, so this one is switched off without evaluating its
    // expression. That also keeps a pattern in it from replacing the captures.
    if (ctx->output_chosen) {
        ctx->output = 0;
        return ZLV_OK;
    }

    zlv_str_t *expr = params[ZLV_HTTP_SSI_IF_EXPR];

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "ssi if expr=\"%V\"", expr);

    u_char *p = expr->data;
    u_char *last = expr->data + expr->len;

    zlv_str_t left;
    left.data = p;

    for (; p < last; p++) {
        // Setting bit 0x20 turns "A" (0x41) into "a" (0x61). It changes the expression in place,
        // while the values of variables inserted later keep their case.
        if (*p >= 'A' && *p <= 'Z') {
            *p |= 0x20;
            continue;
        }

        if (!zlv_http_ssi_left_byte(*p)) {
            break;
        }
    }

    left.len = (size_t) (p - left.data);

    while (p < last && *p == ' ') {
        p++;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "left: \"%V\"", &left);

    zlv_int_t rc = zlv_http_ssi_evaluate_string(r, ctx, &left, 0);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "evaluated left: \"%V\"", &left);

    bool result;

    // Nothing follows the left side, so this is a test for a value: "$name" is false when the
    // variable is unknown or empty.
    if (p == last) {
        result = left.len != 0;

    } else {
        bool negative;

        if (*p == '=') {
            negative = false;
            p++;
        } else if (*p == '!' && p + 1 < last && p[1] == '=') {
            negative = true;
            p += 2;
        } else {
            goto invalid_expression;
        }

        while (p < last && *p == ' ') {
            p++;
        }

        bool regex;
        zlv_uint_t flags;
        zlv_str_t right;

        // A pattern needs an opening and a closing slash, so a right side that is a single "/" is
        // compared as plain text. One that opens with "/" and does not end with it, such as "/a",
        // is an invalid expression.
        if (p < last - 1 && *p == '/') {
            if (*(last - 1) != '/') {
                goto invalid_expression;
            }

            regex = true;
            flags = ZLV_HTTP_SSI_ADD_ZERO;
            p++;
            last--;

        } else {
            regex = false;
            flags = 0;

            // An escaped slash allows a text that starts with "/": the right side "\/a" is
            // compared as "/a". The backslash is skipped here because zlv_http_ssi_unescape would
            // keep it before a slash.
            if (p < last - 1 && p[0] == '\\' && p[1] == '/') {
                p++;
            }
        }

        right.data = p;
        right.len = (size_t) (last - p);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "right: \"%V\"", &right);

        rc = zlv_http_ssi_evaluate_string(r, ctx, &right, flags);
        if (rc != ZLV_OK) {
            return rc;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "evaluated right: \"%V\"", &right);

        if (!regex) {
            // Comparing the lengths first makes the byte comparison valid and refuses a mere
            // common beginning. The comparison is case-sensitive.
            result = left.len == right.len && zlv_memcmp(left.data, right.data, left.len) == 0;

        } else {
            rc = zlv_http_ssi_regex_match(r, &right, &left);

            if (rc == ZLV_HTTP_SSI_ERROR) {
                return rc;
            }

            // At this point the result is either a match or ZLV_DECLINED. The latter is an
            // ordinary false, which "!=" turns into true below.
            result = rc == ZLV_OK;
        }

        if (negative) {
            result = !result;
        }
    }

    if (result) {
        // output_chosen remembers that a branch was taken, so that a later elif or else stays off
        // even after the output has been switched off again.
        ctx->output = 1;
        ctx->output_chosen = 1;
    } else {
        ctx->output = 0;
    }

    // Set whether the expression was true or not, since elif, else and endif must be accepted in
    // both cases.
    ctx->conditional = ZLV_HTTP_SSI_COND_IF;

    return ZLV_OK;

invalid_expression:

    zlv_log_error(ZLV_LOG_ERR, log, 0, "invalid expression in \"%V\"", expr);

    return ZLV_HTTP_SSI_ERROR;
}

zlv_int_t
zlv_http_ssi_else(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi else");

    // The else branch is shown only if no branch before it was. The value 2 set next makes the
    // body filter refuse a further elif or else.
    ctx->output = ctx->output_chosen ? 0 : 1;
    ctx->conditional = ZLV_HTTP_SSI_COND_ELSE;

    return ZLV_OK;
}

zlv_int_t
zlv_http_ssi_endif(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi endif");

    // Restores the state outside of any condition. output_chosen has to be cleared, or the next
    // "if" would be switched off without being evaluated.
    ctx->output = 1;
    ctx->output_chosen = 0;
    ctx->conditional = 0;

    return ZLV_OK;
}

// Begins to record a fragment under a name. Turning the output off and `block` on makes the body
// filter send text and commands to the block's chain instead of the page, until endblock. A
// further block command in between is recorded as text, so blocks do not nest.
zlv_int_t
zlv_http_ssi_block(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi block");

    zlv_http_ssi_ctx_t *mctx = zlv_http_ssi_main_ctx(r);

    if (mctx->blocks == nullptr) {
        mctx->blocks = zlv_array_create(r->pool, 4, sizeof(zlv_http_ssi_block_t));
        if (mctx->blocks == nullptr) {
            return ZLV_HTTP_SSI_ERROR;
        }
    }

    // Adding an element may move the whole array, so pointers to blocks must not be kept across
    // this call. The include command keeps the chain of buffers instead.
    auto *bl = (zlv_http_ssi_block_t *) zlv_array_push(mctx->blocks);
    if (bl == nullptr) {
        return ZLV_HTTP_SSI_ERROR;
    }

    bl->name = *params[ZLV_HTTP_SSI_BLOCK_NAME];
    bl->count = 0;
    bl->bufs = nullptr;

    ctx->output = 0;
    ctx->block = 1;

    return ZLV_OK;
}

zlv_int_t
zlv_http_ssi_endblock(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx, zlv_str_t **params)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "ssi endblock");

    // Ends the recording. The block's data remains in the main context for later includes.
    ctx->output = 1;
    ctx->block = 0;

    return ZLV_OK;
}

// --- $date_local and $date_gmt ---

zlv_int_t
zlv_http_ssi_date_gmt_local_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                     uintptr_t gmt)
{
    auto *ctx = (zlv_http_ssi_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_ssi_filter_module);
    zlv_str_t *timefmt = ctx ? &ctx->timefmt : &zlv_http_ssi_timefmt;

    zlv_time_t now = zlv_time();

    // A format of exactly "%s" is answered here with the seconds since the epoch, the same for
    // both variables, as strftime need not know that conversion. Within a longer format it is left
    // to strftime.
    if (timefmt->len == 2 && timefmt->data[0] == '%' && timefmt->data[1] == 's') {
        v->data = (u_char *) zlv_pnalloc(r->pool, ZLV_INT64_LEN);
        if (v->data == nullptr) {
            return ZLV_ERROR;
        }

        v->len = (unsigned) (zlv_sprintf(v->data, "%L", (int64_t) now) - v->data);
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;

        return ZLV_OK;
    }

    struct tm tm;

    if (gmt) {
        zlv_libc_gmtime(now, &tm);
    } else {
        zlv_libc_localtime(now, &tm);
    }

    char buf[ZLV_HTTP_SSI_DATE_LEN];

    size_t len = strftime(buf, ZLV_HTTP_SSI_DATE_LEN, (char *) timefmt->data, &tm);
    // strftime gives 0 when the result does not fit, and also when it is empty, so a format that
    // yields no text fails as well.
    if (len == 0) {
        return ZLV_ERROR;
    }

    v->data = (u_char *) zlv_pnalloc(r->pool, len);
    if (v->data == nullptr) {
        return ZLV_ERROR;
    }

    // The text has to leave the stack buffer. Only its bytes are copied, without the ending zero,
    // since the value carries its length.
    zlv_memcpy(v->data, buf, len);
    v->len = (unsigned) len;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}

// --- configuration ---

zlv_int_t
zlv_http_ssi_preconfiguration(zlv_conf_t *cf)
{
    if (zlv_http_add_variables(cf, zlv_http_ssi_vars) != ZLV_OK) {
        return ZLV_ERROR;
    }

    auto *smcf = (zlv_http_ssi_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_ssi_filter_module);

    for (zlv_http_ssi_command_t *cmd = zlv_http_ssi_commands; cmd->name.len; cmd++) {
        zlv_int_t rc = zlv_hash_add_key(smcf->commands, &cmd->name, cmd, ZLV_HASH_READONLY_KEY);

        if (rc == ZLV_OK) {
            continue;
        }

        // The name is already in the list. This is reported as a configuration error, so one
        // command cannot silently replace another.
        if (rc == ZLV_BUSY) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "conflicting SSI command \"%V\"", &cmd->name);
        }

        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Prepares the empty list of commands. It is kept in temporary arrays besides the pool, as only
// the hash built from it is needed while requests are served.
void *
zlv_http_ssi_create_main_conf(zlv_conf_t *cf)
{
    auto *smcf =
        (zlv_http_ssi_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_ssi_main_conf_t));
    if (smcf == nullptr) {
        return nullptr;
    }

    smcf->commands =
        (zlv_hash_keys_arrays_t *) zlv_pcalloc(cf->pool, sizeof(zlv_hash_keys_arrays_t));
    if (smcf->commands == nullptr) {
        return nullptr;
    }

    smcf->commands->pool = cf->pool;
    smcf->commands->temp_pool = cf->temp_pool;

    if (zlv_hash_keys_array_init(smcf->commands, ZLV_HASH_SMALL) != ZLV_OK) {
        return nullptr;
    }

    return smcf;
}

char *
zlv_http_ssi_init_main_conf(zlv_conf_t *cf, void *conf)
{
    auto *smcf = (zlv_http_ssi_main_conf_t *) conf;

    zlv_hash_init_t hash;
    hash.hash = &smcf->hash;
    // Has to be the same function that the parser computes step by step in ctx->key.
    hash.key = zlv_hash_key;
    hash.max_size = 1024;
    hash.bucket_size = zlv_cacheline_size;
    hash.name = (char *) "ssi_command_hash";
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    // Builds the lookup table from all commands collected so far, so it must run after the last
    // one was added.
    if (zlv_hash_init(&hash, (zlv_hash_key_t *) smcf->commands->keys.elts,
                      smcf->commands->keys.nelts)
        != ZLV_OK)
    {
        return (char *) ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

void *
zlv_http_ssi_create_loc_conf(zlv_conf_t *cf)
{
    auto *slcf = (zlv_http_ssi_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_ssi_loc_conf_t));
    if (slcf == nullptr) {
        return nullptr;
    }

    // types and types_keys: zeroed (unset).
    slcf->enable = ZLV_CONF_UNSET;
    slcf->silent_errors = ZLV_CONF_UNSET;
    slcf->ignore_recycled_buffers = ZLV_CONF_UNSET;
    slcf->last_modified = ZLV_CONF_UNSET;

    slcf->min_file_chunk = ZLV_CONF_UNSET_SIZE;
    slcf->value_len = ZLV_CONF_UNSET_SIZE;

    return slcf;
}

char *
zlv_http_ssi_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_ssi_loc_conf_t *) parent;
    auto *conf = (zlv_http_ssi_loc_conf_t *) child;

    zlv_conf_merge_value(conf->enable, prev->enable, 0);
    zlv_conf_merge_value(conf->silent_errors, prev->silent_errors, 0);
    zlv_conf_merge_value(conf->ignore_recycled_buffers, prev->ignore_recycled_buffers, 0);
    zlv_conf_merge_value(conf->last_modified, prev->last_modified, 0);

    // These defaults apply when no level sets the directive: parts of up to 1024 bytes go from
    // memory, and a parameter value may be 255 bytes long.
    zlv_conf_merge_size_value(conf->min_file_chunk, prev->min_file_chunk, 1024);
    zlv_conf_merge_size_value(conf->value_len, prev->value_len, 255);

    return zlv_http_merge_types(cf, &conf->types_keys, &conf->types, &prev->types_keys,
                                &prev->types, zlv_http_ssi_default_types);
}

zlv_int_t
zlv_http_ssi_filter_init(zlv_conf_t *cf)
{
    // Without any of its directives the filter passes every response on:
    // it stays out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_ssi_filter_module)) {
        return ZLV_OK;
    }

    // Saves the present top of each chain before taking its place. In the other order the filter
    // would become its own successor and call itself without end.
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_ssi_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_ssi_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_ssi_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_ssi_module_ctx,
    zlv_http_ssi_filter_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};
