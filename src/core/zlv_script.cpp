// zlv_script.cpp -- compiling configuration values with variables and
// captures into code arrays, the complex value slots, the codes that copy
// literals, variables, captures and full names, and the runs that
// evaluate complex values and scripts for one owner.
//
// A compiled value is a pair of arrays in the configuration pool: the
// length array holds (code, number) words only; the value array holds the
// same codes with a literal's text stored inline after its record, padded
// with zero bytes to a multiple of 8, so that every record starts on a word
// boundary. Both arrays end with a zero word when "complete". A protocol's
// own program may be built into the same value array around these codes
// with `main` pointing at its current code: every value code added here
// shifts that pointer when the array moves.
//
// What is subtle:
// - A value that begins with '$' is made a full name at run time (a
//   full-name code at the end of the value array); any other text is made
//   one now, variables or not.
// - The variable codes read through the indexed read when the engine is
//   "flushed" (the run refreshed the listed variables first), so that the
//   length pass and the value pass see one value.
// - A capture code writes even in a skipped pass: the HTTP rewrite
//   program's regex code relies on it.
#include "core/zlv_script.h"

static zlv_int_t zlv_script_add_copy_code(zlv_script_compile_t *sc, zlv_str_t *value, bool last);
static zlv_int_t zlv_script_add_var_code(zlv_script_compile_t *sc, zlv_str_t *name);
static zlv_int_t zlv_script_add_capture_code(zlv_script_compile_t *sc, zlv_uint_t n);
static zlv_int_t zlv_script_add_full_name_code(zlv_script_compile_t *sc);
static zlv_int_t zlv_script_done(zlv_script_compile_t *sc);

// Holds a zero word, which is also what ends a code array. A failing code points e->ip here, and
// the run loop stops at its next test without knowing where the real array ends.
static uintptr_t zlv_script_exit_code = 0;
u_char *const zlv_script_exit_marker = (u_char *) &zlv_script_exit_code;

// Room the compiler reserves per variable: a literal pair and a variable
// record on each side.
#define ZLV_SCRIPT_VAR_ROOM (2 * sizeof(zlv_script_copy_code_t) + sizeof(zlv_script_var_code_t))

// With 8-byte words a copy record and a variable record take 16 bytes each, so 2 * 16 + 16 = 48.
// The room is only a first estimate: the arrays grow when more codes are pushed, which is why
// captures need not be counted in it.
static_assert(ZLV_SCRIPT_VAR_ROOM == 48, "48 bytes of codes per variable");

// An unbracketed name ends at the first byte outside this set: "$a-b" is the variable "a" followed
// by the literal "-b". Brackets are needed when a name byte follows directly, as in "${a}b".
static inline bool
zlv_script_name_byte(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
           || ch == '_';
}

// Counts dollar signs without parsing, so "$a$1" gives 2 although "$1" is a capture. That is
// enough for sizing or for asking whether a text needs compiling; zlv_script_compile checks the
// names and makes its own count.
zlv_uint_t
zlv_script_variables_count(zlv_str_t *value)
{
    zlv_uint_t n = 0;

    for (size_t i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}

// A text without '$' stays a constant, marked by null lengths, and the evaluators return it
// without running codes. Otherwise the array headers live on this stack frame and only their
// storage is kept in the complex value, so the elts pointers are read after compiling, when the
// arrays can no longer move.
zlv_int_t
zlv_compile_complex_value(zlv_compile_complex_value_t *ccv)
{
    assert(ccv->variable_index != nullptr);

    zlv_str_t *v = ccv->value;
    zlv_uint_t nv = 0;
    zlv_uint_t nc = 0;

    for (size_t i = 0; i < v->len; i++) {
        if (v->data[i] != '$') {
            continue;
        }

        // Only one digit is looked at, so "$10" is capture 1 and then a literal "0". A lone '$'
        // counts as a variable, which sends the text on to the compiler to be rejected there
        // instead of passing as a constant.
        if (i + 1 < v->len && v->data[i + 1] >= '1' && v->data[i + 1] <= '9') {
            nc++;
        } else {
            nv++;
        }
    }

    // The name is rewritten in place, so the caller's string changes too. Clearing both flags
    // keeps them out of the compile state below; otherwise the run-time code would be added as
    // well and the name completed twice.
    if ((v->len == 0 || v->data[0] != '$') && (ccv->conf_prefix || ccv->root_prefix)) {
        if (zlv_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix) != ZLV_OK) {
            return ZLV_ERROR;
        }

        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    zlv_complex_value_t *cv = ccv->complex_value;

    cv->value = *v;
    cv->flushes = nullptr;
    cv->lengths = nullptr;
    cv->values = nullptr;

    if (nv == 0 && nc == 0) {
        return ZLV_OK;
    }

    zlv_pool_t *pool = ccv->cf->pool;

    zlv_array_t flushes, lengths, values;

    if (zlv_array_init(&flushes, pool, nv + 1, sizeof(zlv_uint_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Worked case with 8-byte words, "$a/x.log": the lengths get 48 + 8 = 56 bytes and the values
    // 56 + 8 = 64. The codes then take 16 + 16 + 8 = 40 in the lengths and 16 + 24 + 8 = 48 in the
    // values, the 6 literal bytes being padded to 8.
    size_t n = nv * ZLV_SCRIPT_VAR_ROOM + sizeof(uintptr_t);

    if (zlv_array_init(&lengths, pool, n, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    n = zlv_align(n + v->len, sizeof(uintptr_t));

    if (zlv_array_init(&values, pool, n, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_array_t *pf = &flushes;
    zlv_array_t *pl = &lengths;
    zlv_array_t *pv = &values;

    zlv_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_script_compile_t));

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &pl;
    sc.values = &pv;
    sc.variables = nv;
    sc.variable_index = ccv->variable_index;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = ccv->conf_prefix;
    sc.root_prefix = ccv->root_prefix;

    if (zlv_script_compile(&sc) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Only the storage pointer is kept, not the count, so the list needs an end mark: all ones,
    // where zlv_script_flush_complex_value stops. A value with captures alone lists nothing and
    // keeps its null pointer.
    if (flushes.nelts) {
        auto *last = (zlv_uint_t *) zlv_array_push(&flushes);
        if (last == nullptr) {
            return ZLV_ERROR;
        }

        *last = (zlv_uint_t) -1;
        cv->flushes = (zlv_uint_t *) flushes.elts;
    }

    cv->lengths = lengths.elts;
    cv->values = values.elts;

    return ZLV_OK;
}

char *
zlv_script_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf,
                              zlv_script_index_pt index, bool zero, bool size)
{
    auto **cv = (zlv_complex_value_t **) ((char *) conf + cmd->offset);

    // With `zero` even a null field counts as already set, so such a field must start as
    // ZLV_CONF_UNSET_PTR. Without it both null and the unset mark mean that no value was given
    // yet.
    if (zero ? *cv != ZLV_CONF_UNSET_PTR : (*cv != nullptr && *cv != ZLV_CONF_UNSET_PTR)) {
        return (char *) "is duplicate";
    }

    *cv = (zlv_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_complex_value_t));
    if (*cv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;
    ccv.variable_index = index;
    ccv.zero = zero;

    if (zlv_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // A size with variables is known only at run time. A constant one is parsed now, so a bad
    // number is a configuration error, and zlv_script_complex_value_size later reads u.size on the
    // same null lengths. A slot compiled without `size` leaves u.size unset and must not be read
    // that way.
    if (!size || (*cv)->lengths) {
        return ZLV_CONF_OK;
    }

    (*cv)->u.size = (size_t) zlv_parse_size(&(*cv)->value);
    if ((*cv)->u.size == (size_t) ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return ZLV_CONF_OK;
}

// Goes through the text once from left to right; each turn emits a capture, a variable, the
// arguments hook or a literal that runs to the next '$'. Arrays passed as null are created here.
// After an error the arrays keep the codes added so far, so the caller has to give up the whole
// value.
zlv_int_t
zlv_script_compile(zlv_script_compile_t *sc)
{
    assert(sc->variable_index != nullptr);

    // A null sc->flushes means that the caller wants no list of variables; a pointer to a null
    // array asks for one to be created. On entry sc->variables is only a size hint and may be 0.
    if (sc->flushes && *sc->flushes == nullptr) {
        zlv_uint_t n = sc->variables ? sc->variables : 1;
        *sc->flushes = zlv_array_create(sc->cf->pool, n, sizeof(zlv_uint_t));
        if (*sc->flushes == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (*sc->lengths == nullptr) {
        size_t n = sc->variables * ZLV_SCRIPT_VAR_ROOM + sizeof(uintptr_t);
        *sc->lengths = zlv_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (*sc->values == nullptr) {
        size_t n = zlv_align(sc->source->len, sizeof(uintptr_t))
                   + sc->variables * ZLV_SCRIPT_VAR_ROOM + sizeof(uintptr_t);
        *sc->values = zlv_array_create(sc->cf->pool, n, 1);
        if (*sc->values == nullptr) {
            return ZLV_ERROR;
        }
    }

    // The hint has served its purpose. From here the field counts the variables really compiled,
    // without captures, and the caller can read it afterwards.
    sc->variables = 0;

    bool compile_args = sc->compile_args && sc->add_args;
    u_char *src = sc->source->data;
    size_t len = sc->source->len;
    zlv_str_t name;

    for (size_t i = 0; i < len; /* void */) {
        name.len = 0;

        if (src[i] == '$') {
            if (++i == len) {
                goto invalid_variable;
            }

            // ncaptures keeps the highest number used, not how many there are: "$3$1" leaves 3.
            if (src[i] >= '1' && src[i] <= '9') {
                zlv_uint_t n = (zlv_uint_t) (src[i] - '0');

                if (sc->ncaptures < n) {
                    sc->ncaptures = n;
                }

                if (zlv_script_add_capture_code(sc, n) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                i++;
                continue;
            }

            bool bracket = false;

            if (src[i] == '{') {
                bracket = true;

                if (++i == len) {
                    goto invalid_variable;
                }
            }

            name.data = &src[i];

            // The closing bracket is stepped over but not counted in the name: "${ab}c" gives "ab"
            // and leaves i at 'c'. If `bracket` is still set after the loop, the text ended or a
            // foreign byte came first, as in "${a-b}".
            for (/* void */; i < len; i++, name.len++) {
                u_char ch = src[i];

                if (ch == '}' && bracket) {
                    i++;
                    bracket = false;
                    break;
                }

                if (!zlv_script_name_byte(ch)) {
                    break;
                }
            }

            if (bracket) {
                zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0,
                                   "the closing bracket in \"%V\" variable is missing", &name);
                return ZLV_ERROR;
            }

            if (name.len == 0) {
                goto invalid_variable;
            }

            sc->variables++;

            if (zlv_script_add_var_code(sc, &name) != ZLV_OK) {
                return ZLV_ERROR;
            }

            continue;
        }

        // Only the first '?' goes to the hook. Clearing both the field and the local copy leaves
        // later ones in the literals: "a?b?c" becomes the literal "a", the hook's codes and the
        // literal "b?c".
        if (src[i] == '?' && compile_args) {
            sc->args = 1;
            sc->compile_args = 0;
            compile_args = false;

            if (sc->add_args(sc) != ZLV_OK) {
                return ZLV_ERROR;
            }

            i++;
            continue;
        }

        name.data = &src[i];

        while (i < len) {
            if (src[i] == '$') {
                break;
            }

            // sc->args is set even when no hook is wanted, so a caller can learn that the text has
            // a '?' while the byte itself stays in the literal.
            if (src[i] == '?') {
                sc->args = 1;

                if (compile_args) {
                    break;
                }
            }

            i++;
            name.len++;
        }

        // Counts literal bytes only; the terminating zero and the values of variables and captures
        // are not in it.
        sc->size += name.len;

        // When the text ends here, a wanted terminating zero joins this literal and needs no
        // record of its own.
        if (zlv_script_add_copy_code(sc, &name, i == len) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return zlv_script_done(sc);

invalid_variable:

    zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return ZLV_ERROR;
}

// The order matters. The terminating zero comes before the full-name code, which takes all text
// written so far, and the end words come last because a run stops at them. sc->zero is still set
// here only if no literal closed the text, as in "/$a".
static zlv_int_t
zlv_script_done(zlv_script_compile_t *sc)
{
    if (sc->zero) {
        zlv_str_t zero = {1, (u_char *) "\0"};

        if (zlv_script_add_copy_code(sc, &zero, false) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (sc->conf_prefix || sc->root_prefix) {
        if (zlv_script_add_full_name_code(sc) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (sc->complete_lengths) {
        auto *code = (uintptr_t *) zlv_script_add_code(*sc->lengths, sizeof(uintptr_t), nullptr);
        if (code == nullptr) {
            return ZLV_ERROR;
        }
        *code = 0;
    }

    if (sc->complete_values) {
        auto *code = (uintptr_t *) zlv_script_add_code(*sc->values, sizeof(uintptr_t), &sc->main);
        if (code == nullptr) {
            return ZLV_ERROR;
        }
        *code = 0;
    }

    return ZLV_OK;
}

// For programs built code by code. Unlike zlv_script_add_code it corrects no pointer into the
// array, so a caller that keeps one must allow for the storage moving.
void *
zlv_script_start_code(zlv_pool_t *pool, zlv_array_t **codes, size_t size)
{
    if (*codes == nullptr) {
        *codes = zlv_array_create(pool, 256, 1);
        if (*codes == nullptr) {
            return nullptr;
        }
    }

    return zlv_array_push_n(*codes, size);
}

// Sizes must be whole words to keep the next record aligned. The returned pointer is good only
// until the next addition to the same array, which may move the storage, so a record is filled in
// at once.
void *
zlv_script_add_code(zlv_array_t *codes, size_t size, void **main)
{
    assert(size % sizeof(uintptr_t) == 0);

    auto *elts = (u_char *) codes->elts;

    void *code = zlv_array_push_n(codes, size);
    if (code == nullptr) {
        return nullptr;
    }

    // The offset is kept, not the address: a current code 32 bytes into the old storage is again
    // 32 bytes into the new one.
    if (main && *main && (u_char *) codes->elts != elts) {
        *main = (u_char *) codes->elts + ((u_char *) *main - elts);
    }

    return code;
}

// Both records carry the same length, the terminating zero included, so the two passes agree. For
// "abc" with a zero, len is 4 and the value record takes 16 + 8 = 24 bytes: 3 of text, the zero
// and 4 of padding.
static zlv_int_t
zlv_script_add_copy_code(zlv_script_compile_t *sc, zlv_str_t *value, bool last)
{
    bool zero = sc->zero && last;
    size_t len = value->len + (zero ? 1 : 0);

    auto *lcode = (zlv_script_copy_code_t *) zlv_script_add_code(
        *sc->lengths, sizeof(zlv_script_copy_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_script_code(zlv_script_copy_len_code);
    lcode->len = len;

    size_t size = zlv_script_copy_size(len);

    auto *code = (zlv_script_copy_code_t *) zlv_script_add_code(*sc->values, size, &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_script_copy_code;
    code->len = len;

    u_char *p =
        zlv_cpymem((u_char *) code + sizeof(zlv_script_copy_code_t), value->data, value->len);

    // Clearing the flag tells zlv_script_done that the zero is already written; otherwise it would
    // add a second one.
    if (zero) {
        *p++ = '\0';
        sc->zero = 0;
    }

    // The padding is zero bytes, so that an array reads the same whatever
    // memory it grew into.
    zlv_memzero(p, (size_t) ((u_char *) code + size - p));

    return ZLV_OK;
}

static zlv_int_t
zlv_script_add_var_code(zlv_script_compile_t *sc, zlv_str_t *name)
{
    zlv_int_t index = sc->variable_index(sc->cf, name);
    if (index == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // A variable used twice is listed twice. That does no harm, since refreshing only clears flags
    // and the whole list is done before any value is read.
    if (sc->flushes) {
        auto *p = (zlv_uint_t *) zlv_array_push(*sc->flushes);
        if (p == nullptr) {
            return ZLV_ERROR;
        }
        *p = (zlv_uint_t) index;
    }

    auto *lcode = (zlv_script_var_code_t *) zlv_script_add_code(
        *sc->lengths, sizeof(zlv_script_var_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_script_code(zlv_script_copy_var_len_code);
    lcode->index = (uintptr_t) index;

    auto *code = (zlv_script_var_code_t *) zlv_script_add_code(
        *sc->values, sizeof(zlv_script_var_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_script_copy_var_code;
    code->index = (uintptr_t) index;

    return ZLV_OK;
}

// The number is doubled once here, so "$2" stores 4, and both run-time codes hand the stored
// number to the owner's capture call unchanged.
static zlv_int_t
zlv_script_add_capture_code(zlv_script_compile_t *sc, zlv_uint_t n)
{
    auto *lcode = (zlv_script_copy_capture_code_t *) zlv_script_add_code(
        *sc->lengths, sizeof(zlv_script_copy_capture_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_script_code(zlv_script_copy_capture_len_code);
    lcode->n = 2 * n;

    auto *code = (zlv_script_copy_capture_code_t *) zlv_script_add_code(
        *sc->values, sizeof(zlv_script_copy_capture_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_script_copy_capture_code;
    code->n = 2 * n;

    return ZLV_OK;
}

// No matching length code is added: at run time this code puts a new string in e->buf and does not
// write into the measured buffer.
static zlv_int_t
zlv_script_add_full_name_code(zlv_script_compile_t *sc)
{
    auto *code = (zlv_script_full_name_code_t *) zlv_script_add_code(
        *sc->values, sizeof(zlv_script_full_name_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_script_full_name_value_code;
    code->conf_prefix = sc->conf_prefix;

    return ZLV_OK;
}

// --- runs ---

// Sums the length codes; the engine is flushed, so each variable is
// computed at most once for both passes.
size_t
zlv_script_lengths(zlv_script_engine_t *e, void *lengths)
{
    size_t len = 0;

    e->ip = (u_char *) lengths;

    // The loop never moves e->ip itself. Each code must step over its own record, or the same code
    // would run again without end.
    while (*(uintptr_t *) e->ip) {
        len += zlv_script_len_code(e->ip)(e);
    }

    return len;
}

void
zlv_script_values(zlv_script_engine_t *e, void *values)
{
    e->ip = (u_char *) values;

    while (*(uintptr_t *) e->ip) {
        (*(zlv_script_code_pt *) e->ip)(e);
    }
}

// A remembered "not found" is an answer too, so it is dropped together with the value. Cacheable
// variables keep what they have.
static inline void
zlv_script_refresh(zlv_variable_value_t *v)
{
    if (v->no_cacheable) {
        v->valid = 0;
        v->not_found = 0;
    }
}

// Sizes, allocates and writes one result; the engine is set up.
static zlv_int_t
zlv_script_evaluate(zlv_script_engine_t *e, zlv_str_t *value, void *lengths, size_t reserved,
                    void *values)
{
    e->flushed = 1;

    // The reserved bytes are part of value->len although no code fills them; they are left at the
    // end for the caller of zlv_script_run.
    size_t len = reserved + zlv_script_lengths(e, lengths);

    value->len = len;
    value->data = (u_char *) zlv_pnalloc(e->ops->pool(e->owner), len ? len : 1);
    if (value->data == nullptr) {
        return ZLV_ERROR;
    }

    // Setting e->end turns on the check in zlv_script_check_length: a code that wants more than
    // was measured fails the run and does not write past the buffer.
    e->pos = value->data;
    e->end = value->data + len;
    e->buf = *value;

    zlv_script_values(e, values);

    return e->status ? ZLV_ERROR : ZLV_OK;
}

zlv_int_t
zlv_script_complex_value(void *owner, const zlv_script_owner_t *ops, zlv_complex_value_t *val,
                         zlv_str_t *value)
{
    // A constant result shares its bytes with the compiled value, so the caller must not write
    // into it.
    if (val->lengths == nullptr) {
        *value = val->value;
        return ZLV_OK;
    }

    zlv_script_flush_complex_value(owner, ops, val);

    zlv_script_engine_t e;
    zlv_script_engine_init(&e, owner, ops);

    // The result is taken from e.buf afterwards, because a full-name code may have replaced the
    // string allocated for this call.
    if (zlv_script_evaluate(&e, value, val->lengths, 0, val->values) != ZLV_OK) {
        return ZLV_ERROR;
    }

    *value = e.buf;

    return ZLV_OK;
}

// Failure is not reported to the caller: a missing value, a failed run and a text that is no size
// all give the default. Only the last is logged here.
size_t
zlv_script_complex_value_size(void *owner, const zlv_script_owner_t *ops, zlv_complex_value_t *val,
                              size_t default_value)
{
    if (val == nullptr) {
        return default_value;
    }

    if (val->lengths == nullptr) {
        return val->u.size;
    }

    zlv_str_t value;

    if (zlv_script_complex_value(owner, ops, val, &value) != ZLV_OK) {
        return default_value;
    }

    ssize_t size = zlv_parse_size(&value);

    if (size == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, ops->log(owner), 0, "invalid size \"%V\"", &value);
        return default_value;
    }

    return (size_t) size;
}

void
zlv_script_flush_complex_value(void *owner, const zlv_script_owner_t *ops, zlv_complex_value_t *val)
{
    zlv_uint_t *index = val->flushes;

    if (index == nullptr) {
        return;
    }

    zlv_uint_t n;
    zlv_variable_value_t *values = ops->values(owner, &n);

    for (/* void */; *index != (zlv_uint_t) -1; index++) {
        assert(*index < n);
        zlv_script_refresh(&values[*index]);
    }
}

// Works on the array form of the list, as zlv_script_compile fills it. The count comes from nelts,
// so this list needs no end mark.
void
zlv_script_flush_no_cacheable_variables(void *owner, const zlv_script_owner_t *ops,
                                        zlv_array_t *indices)
{
    if (indices == nullptr) {
        return;
    }

    zlv_uint_t n;
    zlv_variable_value_t *values = ops->values(owner, &n);
    auto *index = (zlv_uint_t *) indices->elts;

    for (zlv_uint_t i = 0; i < indices->nelts; i++) {
        assert(index[i] < n);
        zlv_script_refresh(&values[index[i]]);
    }
}

// There is no list of used variables here, so every indexed one is refreshed. Returns the end of
// the written text, or null on failure: with 10 bytes from the codes and 32 reserved, value->len
// is 42 and the result points 10 bytes in, where the caller goes on writing.
u_char *
zlv_script_run(void *owner, const zlv_script_owner_t *ops, zlv_str_t *value, void *code_lengths,
               size_t reserved, void *code_values)
{
    zlv_uint_t n;
    zlv_variable_value_t *values = ops->values(owner, &n);

    for (zlv_uint_t i = 0; i < n; i++) {
        zlv_script_refresh(&values[i]);
    }

    zlv_script_engine_t e;
    zlv_script_engine_init(&e, owner, ops);

    if (zlv_script_evaluate(&e, value, code_lengths, reserved, code_values) != ZLV_OK) {
        return nullptr;
    }

    return e.pos;
}

// --- the codes ---

zlv_int_t
zlv_script_check_length(zlv_script_engine_t *e, size_t len)
{
    // A null e->end means that no limit is checked. After a failure e->ip points at the exit
    // marker, so the calling code must return without moving it.
    if (e->end && (size_t) (e->end - e->pos) < len) {
        zlv_log_error(ZLV_LOG_ALERT, zlv_script_log(e), 0, "no buffer space in script copy");
        e->ip = zlv_script_exit_marker;
        e->status = ZLV_SCRIPT_FAILED;
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// The record in the length array has no inline text, so the step is the bare record;
// zlv_script_copy_code must also step over the text and its padding.
size_t
zlv_script_copy_len_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_copy_code_t *) e->ip;

    e->ip += sizeof(zlv_script_copy_code_t);

    return code->len;
}

void
zlv_script_copy_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_copy_code_t *) e->ip;
    u_char *p = e->pos;

    // A skipped pass writes nothing, but e->ip still has to pass the record and its text, or the
    // next code would be read from the middle of a literal.
    if (!e->skip) {
        if (zlv_script_check_length(e, code->len) != ZLV_OK) {
            return;
        }

        e->pos = zlv_cpymem(p, e->ip + sizeof(zlv_script_copy_code_t), code->len);
    }

    e->ip += zlv_script_copy_size(code->len);

    zlv_log_debug(e->ops->debug, zlv_script_log(e), 0, "script copy: \"%*s\"", e->pos - p, p);
}

static zlv_variable_value_t *
zlv_script_read_var(zlv_script_engine_t *e, zlv_uint_t index)
{
    return e->flushed ? e->ops->indexed(e->owner, index) : e->ops->flushed(e->owner, index);
}

size_t
zlv_script_copy_var_len_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_var_code_t *) e->ip;

    e->ip += sizeof(zlv_script_var_code_t);

    zlv_variable_value_t *value = zlv_script_read_var(e, code->index);

    // A variable that is missing or not found counts as empty, just as the value code writes
    // nothing for it.
    if (value && !value->not_found) {
        return value->len;
    }

    return 0;
}

void
zlv_script_copy_var_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_var_code_t *) e->ip;

    // The step comes before the length check. Done after it, a failed check would have its exit
    // marker overrun and the run would read past it.
    e->ip += sizeof(zlv_script_var_code_t);

    if (e->skip) {
        return;
    }

    zlv_variable_value_t *value = zlv_script_read_var(e, code->index);

    if (value == nullptr || value->not_found) {
        return;
    }

    if (zlv_script_check_length(e, value->len) != ZLV_OK) {
        return;
    }

    u_char *p = e->pos;
    e->pos = zlv_cpymem(p, value->data, value->len);

    zlv_log_debug(e->ops->debug, zlv_script_log(e), 0, "script var: \"%*s\"", e->pos - p, p);
}

// The hook is optional and is asked in both passes. Its answer has to be the same in each, or the
// measured and the written lengths differ.
static inline bool
zlv_script_escape_capture(zlv_script_engine_t *e)
{
    return e->ops->escape_capture && e->ops->escape_capture(e);
}

size_t
zlv_script_copy_capture_len_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(zlv_script_copy_capture_code_t);

    u_char *p;
    size_t len;

    if (!e->ops->capture(e->owner, code->n, &p, &len)) {
        return 0;
    }

    // With a null destination zlv_escape_uri only counts the bytes to escape, and each of them
    // grows from 1 byte to 3. A 3-byte capture with one such byte needs 3 + 2 * 1 = 5.
    if (zlv_script_escape_capture(e)) {
        return len + 2 * zlv_escape_uri(nullptr, p, len, ZLV_ESCAPE_ARGS);
    }

    return len;
}

void
zlv_script_copy_capture_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(zlv_script_copy_capture_code_t);

    u_char *src;
    size_t len;

    if (!e->ops->capture(e->owner, code->n, &src, &len)) {
        return;
    }

    u_char *p = e->pos;

    if (zlv_script_escape_capture(e)) {
        // The room is worked out again and checked before writing, since the escaping call is
        // given no limit of its own.
        size_t need = len + 2 * zlv_escape_uri(nullptr, src, len, ZLV_ESCAPE_ARGS);

        if (zlv_script_check_length(e, need) != ZLV_OK) {
            return;
        }

        e->pos = (u_char *) zlv_escape_uri(p, src, len, ZLV_ESCAPE_ARGS);

    } else {
        if (zlv_script_check_length(e, len) != ZLV_OK) {
            return;
        }

        e->pos = zlv_cpymem(p, src, len);
    }

    zlv_log_debug(e->ops->debug, zlv_script_log(e), 0, "script capture: \"%*s\"", e->pos - p, p);
}

// Must be the last code of a value: e->pos and e->end still belong to the old buffer afterwards,
// so text written later would not reach the new string.
void
zlv_script_full_name_value_code(zlv_script_engine_t *e)
{
    auto *code = (zlv_script_full_name_code_t *) e->ip;
    auto *cycle = (zlv_cycle_t *) zlv_cycle;

    // This is a view of the text written so far, not a copy. Its length comes from e->pos, so it
    // covers what was really written and not what was measured.
    zlv_str_t value;
    value.data = e->buf.data;
    value.len = (size_t) (e->pos - e->buf.data);

    // If a value was compiled with both prefixes asked for, the configuration prefix wins.
    zlv_str_t *prefix = code->conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    if (zlv_get_full_name(e->ops->pool(e->owner), prefix, &value) != ZLV_OK) {
        e->ip = zlv_script_exit_marker;
        e->status = ZLV_SCRIPT_FAILED;
        return;
    }

    e->buf = value;

    zlv_log_debug(e->ops->debug, zlv_script_log(e), 0, "script fullname: \"%V\"", &value);

    e->ip += sizeof(zlv_script_full_name_code_t);
}
