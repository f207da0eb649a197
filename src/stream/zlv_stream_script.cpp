// zlv_stream_script.cpp -- the session's side of the core script engine:
// variables and captures of a session, and the stream names of complex
// values and scripts.
#include "stream/zlv_stream.h"

// Connects the protocol-neutral script engine to stream sessions. The engine knows its owner only
// as a void pointer and reaches variables, captures, pool and log through the callbacks in
// zlv_stream_script_owner, each of which casts that pointer back to a session. The evaluation
// wrappers pass a session together with this table, while the compile wrappers supply the stream
// lookup that turns a variable name into an index.
static zlv_variable_value_t *
zlv_stream_script_indexed(void *owner, zlv_uint_t index)
{
    return zlv_stream_get_indexed_variable((zlv_stream_session_t *) owner, index);
}

static zlv_variable_value_t *
zlv_stream_script_flushed(void *owner, zlv_uint_t index)
{
    return zlv_stream_get_flushed_variable((zlv_stream_session_t *) owner, index);
}

static zlv_variable_value_t *
zlv_stream_script_slots(void *owner, zlv_uint_t *n)
{
    auto *s = (zlv_stream_session_t *) owner;
    // The session's variable array carries no length of its own; its bound is the number of
    // variables indexed in the main configuration.
    auto *cmcf =
        (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(s, zlv_stream_core_module);

    *n = cmcf->variables.nelts;

    return s->variables;
}

static bool
zlv_stream_script_capture(void *owner, zlv_uint_t n, u_char **start, size_t *len)
{
    auto *s = (zlv_stream_session_t *) owner;

    // The capture array, its count and the text it refers to have to come from the same match.
    return zlv_script_match_capture(s->captures, s->ncaptures, s->captures_data, n, start, len);
}

static zlv_pool_t *
zlv_stream_script_pool(void *owner)
{
    // What the engine allocates here lives until the connection's pool is destroyed, so repeated
    // evaluations in a long session add up.
    return ((zlv_stream_session_t *) owner)->connection->pool;
}

static zlv_log_t *
zlv_stream_script_log(void *owner)
{
    return ((zlv_stream_session_t *) owner)->connection->log;
}

// Filled by position, so the order must follow the struct. The first two callbacks have the same
// signature: swapping them would compile without a warning. The null entry is a callback that
// stream does not supply.
const zlv_script_owner_t zlv_stream_script_owner = {
    zlv_stream_script_indexed,
    zlv_stream_script_flushed,
    zlv_stream_script_slots,
    zlv_stream_script_capture,
    nullptr,
    zlv_stream_script_pool,
    zlv_stream_script_log,
    ZLV_LOG_DEBUG_STREAM,
};

zlv_int_t
zlv_stream_script_compile(zlv_stream_script_compile_t *sc)
{
    sc->variable_index = zlv_stream_get_variable_index;

    return zlv_script_compile(sc);
}

zlv_int_t
zlv_stream_compile_complex_value(zlv_stream_compile_complex_value_t *ccv)
{
    // Overwrites the caller's field, so callers such as `set` and `return` just zero the struct
    // and fill in cf, value and complex_value.
    ccv->variable_index = zlv_stream_get_variable_index;

    return zlv_compile_complex_value(ccv);
}

zlv_int_t
zlv_stream_complex_value(zlv_stream_session_t *s, zlv_stream_complex_value_t *val, zlv_str_t *value)
{
    // The session loses its type here; it must go with this table and no other, as the compiler
    // cannot check the pairing.
    return zlv_script_complex_value(s, &zlv_stream_script_owner, val, value);
}

size_t
zlv_stream_complex_value_size(zlv_stream_session_t *s, zlv_stream_complex_value_t *val,
                              size_t default_value)
{
    return zlv_script_complex_value_size(s, &zlv_stream_script_owner, val, default_value);
}

void
zlv_stream_script_flush_complex_value(zlv_stream_session_t *s, zlv_stream_complex_value_t *val)
{
    zlv_script_flush_complex_value(s, &zlv_stream_script_owner, val);
}

void
zlv_stream_script_flush_no_cacheable_variables(zlv_stream_session_t *s, zlv_array_t *indices)
{
    zlv_script_flush_no_cacheable_variables(s, &zlv_stream_script_owner, indices);
}

u_char *
zlv_stream_script_run(zlv_stream_session_t *s, zlv_str_t *value, void *code_lengths, size_t len,
                      void *code_values)
{
    return zlv_script_run(s, &zlv_stream_script_owner, value, code_lengths, len, code_values);
}

char *
zlv_stream_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The three slot functions differ only in the last two flags: false, false for a plain value,
    // true, false for the zero form and false, true for the size form.
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_stream_get_variable_index, false,
                                         false);
}

char *
zlv_stream_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_stream_get_variable_index, true, false);
}

char *
zlv_stream_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    return zlv_script_complex_value_slot(cf, cmd, conf, zlv_stream_get_variable_index, false, true);
}
