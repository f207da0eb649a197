// zlv_regex.cpp -- the layer over PCRE2 (8-bit code units) and the "regex"
// core module.
//
// The library allocates through one allocator of ours whose target is set
// around every call: the current pool while a pattern is compiled (or
// JIT-compiled), the heap while the compile context is made and while a
// subject is matched, nothing otherwise. Its free releases memory only in
// the heap mode, so pool memory handed to the library is never freed behind
// the pool's back, and the two modes are never on together. The compile
// context and one match-data block (grown on demand, kept between matches)
// are per process. Every pattern compiled while a cycle's configuration is
// read is collected into that cycle's list: it is JIT-compiled when the
// configuration is accepted, and freed through the library (which releases
// the JIT's executable memory) when the cycle's pool goes.
//
// This state is unlocked: compiling happens in the thread that reads the
// configuration, matching in the event-loop thread.
#include "core/zlv_core.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

zlv_pool_t *zlv_regex_pool;
zlv_uint_t zlv_regex_direct_alloc;
zlv_list_t *zlv_regex_studies;
pcre2_compile_context *zlv_regex_compile_context;
pcre2_match_data *zlv_regex_match_data;
zlv_uint_t zlv_regex_match_data_size;

// The library's message buffer; its longest text is well below this.
constexpr size_t ZLV_REGEX_ERRSTR_SIZE = 128;

void *
zlv_regex_malloc(size_t size, void *data)
{
    if (zlv_regex_pool) {
        return zlv_palloc(zlv_regex_pool, size);
    }

    if (zlv_regex_direct_alloc) {
        // Unit code may run before any cycle exists; the heap is the same.
        zlv_cycle_t *cycle = (zlv_cycle_t *) zlv_cycle;
        if (cycle == nullptr || cycle->log == nullptr) {
            return malloc(size);
        }
        return zlv_alloc(size, cycle->log);
    }

    return nullptr;
}

void
zlv_regex_free(void *p, void *data)
{
    if (zlv_regex_direct_alloc) {
        zlv_free(p);
    }
}

void
zlv_regex_malloc_init(zlv_pool_t *pool)
{
    assert(zlv_regex_pool == nullptr && zlv_regex_direct_alloc == 0);
    zlv_regex_pool = pool;
}

void
zlv_regex_direct_init(void)
{
    assert(zlv_regex_pool == nullptr && zlv_regex_direct_alloc == 0);
    zlv_regex_direct_alloc = 1;
}

void
zlv_regex_malloc_done(void)
{
    zlv_regex_pool = nullptr;
    zlv_regex_direct_alloc = 0;
}

// The compile context is created once; its general context exists only to
// hand our allocator to it.
zlv_int_t
zlv_regex_compile_context_init(void)
{
    if (zlv_regex_compile_context) {
        return ZLV_OK;
    }

    zlv_regex_direct_init();

    pcre2_general_context *gctx =
        pcre2_general_context_create(zlv_regex_malloc, zlv_regex_free, nullptr);
    if (gctx) {
        zlv_regex_compile_context = pcre2_compile_context_create(gctx);
        pcre2_general_context_free(gctx);
    }

    zlv_regex_malloc_done();

    return zlv_regex_compile_context ? ZLV_OK : ZLV_ERROR;
}

// Releases the per-process blocks; the next use recreates them.
void
zlv_regex_release_process_state(void)
{
    zlv_regex_direct_init();

    if (zlv_regex_compile_context) {
        pcre2_compile_context_free(zlv_regex_compile_context);
        zlv_regex_compile_context = nullptr;
    }

    if (zlv_regex_match_data) {
        pcre2_match_data_free(zlv_regex_match_data);
        zlv_regex_match_data = nullptr;
        zlv_regex_match_data_size = 0;
    }

    zlv_regex_malloc_done();
}

u_char *
zlv_regex_info_failed(zlv_regex_compile_t *rc, const char *what, int n)
{
    return zlv_snprintf(rc->err.data, rc->err.len, "pcre2_pattern_info(\"%V\", %s) failed: %d",
                        &rc->pattern, what, n);
}

} // namespace

void
zlv_regex_init(void)
{
}

zlv_int_t
zlv_regex_compile(zlv_regex_compile_t *rc)
{
    assert(rc->pool != nullptr);
    assert(rc->err.data != nullptr);

    u_char *p;

    if (zlv_regex_compile_context_init() != ZLV_OK) {
        goto nomem;
    }

    {
        if (rc->options & ~(zlv_uint_t) (ZLV_REGEX_CASELESS | ZLV_REGEX_MULTILINE)) {
            p = zlv_snprintf(rc->err.data, rc->err.len,
                             "regex \"%V\" compilation failed: invalid options", &rc->pattern);
            goto failed;
        }

        uint32_t options = 0;
        if (rc->options & ZLV_REGEX_CASELESS) {
            options |= PCRE2_CASELESS;
        }
        if (rc->options & ZLV_REGEX_MULTILINE) {
            options |= PCRE2_MULTILINE;
        }

        // The library refuses a null pattern even when it is empty.
        PCRE2_SPTR pattern = rc->pattern.data ? rc->pattern.data : (PCRE2_SPTR) "";
        int errcode;
        PCRE2_SIZE erroff;

        zlv_regex_malloc_init(rc->pool);
        pcre2_code *re = pcre2_compile(pattern, rc->pattern.len, options, &errcode, &erroff,
                                       zlv_regex_compile_context);
        zlv_regex_malloc_done();

        if (re == nullptr) {
            // A text too long comes back truncated and terminated; an
            // unknown code leaves the buffer as it was.
            u_char errstr[ZLV_REGEX_ERRSTR_SIZE];
            errstr[0] = '\0';
            (void) pcre2_get_error_message(errcode, errstr, sizeof(errstr));

            if (erroff >= rc->pattern.len) {
                p = zlv_snprintf(rc->err.data, rc->err.len, "pcre2_compile() failed: %s in \"%V\"",
                                 errstr, &rc->pattern);
            } else {
                // The rest of the pattern by its length: the pattern need
                // not be terminated.
                p = zlv_snprintf(rc->err.data, rc->err.len,
                                 "pcre2_compile() failed: %s in \"%V\" at \"%*s\"", errstr,
                                 &rc->pattern, (size_t) (rc->pattern.len - erroff),
                                 rc->pattern.data + erroff);
            }
            goto failed;
        }

        rc->regex = re;

        if (zlv_regex_studies) {
            zlv_regex_elt_t *elt = (zlv_regex_elt_t *) zlv_list_push(zlv_regex_studies);
            if (elt == nullptr) {
                goto nomem;
            }
            elt->regex = re;
            elt->name = rc->pattern.data;
        }

        int n = pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &rc->captures);
        if (n < 0) {
            p = zlv_regex_info_failed(rc, "PCRE2_INFO_CAPTURECOUNT", n);
            goto failed;
        }
        if (rc->captures == 0) {
            return ZLV_OK;
        }

        n = pcre2_pattern_info(re, PCRE2_INFO_NAMECOUNT, &rc->named_captures);
        if (n < 0) {
            p = zlv_regex_info_failed(rc, "PCRE2_INFO_NAMECOUNT", n);
            goto failed;
        }
        if (rc->named_captures == 0) {
            return ZLV_OK;
        }

        n = pcre2_pattern_info(re, PCRE2_INFO_NAMEENTRYSIZE, &rc->name_size);
        if (n < 0) {
            p = zlv_regex_info_failed(rc, "PCRE2_INFO_NAMEENTRYSIZE", n);
            goto failed;
        }

        PCRE2_SPTR names;
        n = pcre2_pattern_info(re, PCRE2_INFO_NAMETABLE, &names);
        if (n < 0) {
            p = zlv_regex_info_failed(rc, "PCRE2_INFO_NAMETABLE", n);
            goto failed;
        }
        rc->names = (u_char *) names;

        return ZLV_OK;
    }

nomem:
    p = zlv_snprintf(rc->err.data, rc->err.len, "regex \"%V\" compilation failed: no memory",
                     &rc->pattern);

failed:
    rc->err.len = p - rc->err.data;
    return ZLV_ERROR;
}

zlv_int_t
zlv_regex_exec(zlv_regex_t *re, zlv_str_t *s, int *captures, zlv_uint_t size)
{
    assert(re != nullptr);
    assert(size == 0 || captures != nullptr);

    zlv_int_t rc;
    zlv_regex_direct_init();

    if (zlv_regex_match_data == nullptr || size > zlv_regex_match_data_size) {
        if (zlv_regex_match_data) {
            pcre2_match_data_free(zlv_regex_match_data);
            zlv_regex_match_data = nullptr;
            zlv_regex_match_data_size = 0;
        }

        // The library makes room for at least one pair and at most 65535.
        uint32_t pairs = size / 3 > UINT16_MAX ? UINT16_MAX : (uint32_t) (size / 3);
        zlv_regex_match_data = pcre2_match_data_create(pairs, nullptr);
        if (zlv_regex_match_data == nullptr) {
            rc = PCRE2_ERROR_NOMEMORY;
            goto done;
        }
        zlv_regex_match_data_size = size;
    }

    {
        // An empty value may come without bytes; it is still a subject.
        PCRE2_SPTR subject = s->data ? s->data : (PCRE2_SPTR) "";

        rc = pcre2_match(re, subject, s->len, 0, 0, zlv_regex_match_data, nullptr);
        if (rc < 0) {
            goto done;
        }

        // The block may be larger than this caller's room, left so by an
        // earlier call; answer as a block of exactly that room would (at
        // least one pair), so the result never counts pairs the caller has
        // no room for and does not depend on earlier calls.
        zlv_uint_t room = size / 3 ? size / 3 : 1;
        if ((zlv_uint_t) rc > room) {
            rc = 0;
        }

        zlv_uint_t n = pcre2_get_ovector_count(zlv_regex_match_data);
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(zlv_regex_match_data);

        if (n > size / 3) {
            n = size / 3;
        }

        for (zlv_uint_t i = 0; i < n; i++) {
            // An unset group's PCRE2_UNSET becomes -1.
            captures[i * 2] = (int) ov[i * 2];
            captures[i * 2 + 1] = (int) ov[i * 2 + 1];
        }
    }

done:
    zlv_regex_malloc_done();
    return rc;
}

zlv_int_t
zlv_regex_exec_array(zlv_array_t *a, zlv_str_t *s, zlv_log_t *log)
{
    zlv_regex_elt_t *re = (zlv_regex_elt_t *) a->elts;

    for (zlv_uint_t i = 0; i < a->nelts; i++) {
        zlv_int_t n = zlv_regex_exec(re[i].regex, s, nullptr, 0);

        if (n == ZLV_REGEX_NO_MATCHED) {
            continue;
        }

        if (n < 0) {
            zlv_log_error(ZLV_LOG_ALERT, log, 0, "pcre2_match() failed: %i on \"%V\" using \"%s\"",
                          n, s, re[i].name);
            return ZLV_ERROR;
        }

        return ZLV_OK;
    }

    return ZLV_DECLINED;
}

// The "regex" module.

namespace {

void *zlv_regex_create_conf(zlv_cycle_t *cycle);
char *zlv_regex_init_conf(zlv_cycle_t *cycle, void *conf);
char *zlv_regex_pcre_jit(zlv_conf_t *cf, void *post, void *data);
zlv_int_t zlv_regex_module_init(zlv_cycle_t *cycle);

zlv_conf_post_t zlv_regex_pcre_jit_post = {zlv_regex_pcre_jit};

zlv_command_t zlv_regex_commands[] = {
    {zlv_string("pcre_jit"), ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, 0, offsetof(zlv_regex_conf_t, pcre_jit), &zlv_regex_pcre_jit_post},
    zlv_null_command,
};

zlv_core_module_t zlv_regex_module_ctx = {
    zlv_string("regex"),
    zlv_regex_create_conf,
    zlv_regex_init_conf,
};

} // namespace

zlv_module_t zlv_regex_module = {
    ZLV_MODULE_V1,
    &zlv_regex_module_ctx,
    zlv_regex_commands,
    ZLV_CORE_MODULE,
    nullptr,               // init master
    zlv_regex_module_init, // init module
    nullptr,               // init process
    nullptr,               // init thread
    nullptr,               // exit thread
    nullptr,               // exit process
    nullptr,               // exit master
    ZLV_MODULE_V1_PADDING,
};

namespace {

// Runs when a cycle's pool is destroyed, after a failed load too.
void
zlv_regex_cleanup(void *data)
{
    zlv_regex_conf_t *rcf = (zlv_regex_conf_t *) data;

    // With no allocation target the library's frees of pool memory do
    // nothing; what it releases for real is the JIT's executable memory.
    assert(zlv_regex_pool == nullptr && zlv_regex_direct_alloc == 0);

    zlv_list_part_t *part = &rcf->studies->part;
    zlv_regex_elt_t *elts = (zlv_regex_elt_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }
            part = part->next;
            elts = (zlv_regex_elt_t *) part->elts;
            i = 0;
            if (part->nelts == 0) {
                break;
            }
        }

        if (elts[i].regex) {
            pcre2_code_free(elts[i].regex);
            elts[i].regex = nullptr;
        }
    }

    zlv_regex_studies = nullptr;

    zlv_regex_release_process_state();
}

void *
zlv_regex_create_conf(zlv_cycle_t *cycle)
{
    zlv_regex_conf_t *rcf = (zlv_regex_conf_t *) zlv_pcalloc(cycle->pool, sizeof(zlv_regex_conf_t));
    if (rcf == nullptr) {
        return nullptr;
    }

    rcf->pcre_jit = ZLV_CONF_UNSET;

    rcf->studies = zlv_list_create(cycle->pool, 8, sizeof(zlv_regex_elt_t));
    if (rcf->studies == nullptr) {
        return nullptr;
    }

    // The cleanup goes on only once the list exists: it walks the list.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cycle->pool, 0);
    if (cln == nullptr) {
        return nullptr;
    }
    cln->handler = zlv_regex_cleanup;
    cln->data = rcf;

    zlv_regex_studies = rcf->studies;

    return rcf;
}

char *
zlv_regex_init_conf(zlv_cycle_t *cycle, void *conf)
{
    zlv_regex_conf_t *rcf = (zlv_regex_conf_t *) conf;

    zlv_conf_init_value(rcf->pcre_jit, 0);

    return ZLV_CONF_OK;
}

char *
zlv_regex_pcre_jit(zlv_conf_t *cf, void *post, void *data)
{
    zlv_flag_t *fp = (zlv_flag_t *) data;

    if (*fp == 0) {
        return ZLV_CONF_OK;
    }

    uint32_t jit = 0;
    int n = pcre2_config(PCRE2_CONFIG_JIT, &jit);

    if (n < 0 || jit != 1) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "PCRE2 library does not support JIT");
        *fp = 0;
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_regex_module_init(zlv_cycle_t *cycle)
{
    zlv_regex_conf_t *rcf = (zlv_regex_conf_t *) zlv_get_conf(cycle->conf_ctx, zlv_regex_module);

    if (rcf->pcre_jit == 1) {
        zlv_regex_malloc_init(cycle->pool);

        zlv_list_part_t *part = &rcf->studies->part;
        zlv_regex_elt_t *elts = (zlv_regex_elt_t *) part->elts;

        for (zlv_uint_t i = 0; /* void */; i++) {
            if (i >= part->nelts) {
                if (part->next == nullptr) {
                    break;
                }
                part = part->next;
                elts = (zlv_regex_elt_t *) part->elts;
                i = 0;
                if (part->nelts == 0) {
                    break;
                }
            }

            int n = pcre2_jit_compile(elts[i].regex, PCRE2_JIT_COMPLETE);
            if (n != 0) {
                zlv_log_error(ZLV_LOG_INFO, cycle->log, 0,
                              "pcre2_jit_compile() failed: %d in \"%s\", ignored", n, elts[i].name);
            }
        }

        zlv_regex_malloc_done();
    }

    zlv_regex_studies = nullptr;

    return ZLV_OK;
}

} // namespace
