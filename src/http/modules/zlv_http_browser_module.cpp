// zlv_http_browser_module.cpp -- `modern_browser`, `ancient_browser` and
// their values: classifies the client by its User-Agent header into modern
// and ancient browsers per location, shown by the variables
// `modern_browser`, `ancient_browser` and `msie`.
//
// Modern browsers are named by family from a built-in table with a minimal
// version each; versions are compared as one number in which every
// dot-separated part weighs a hundredth of the one before.
//
// What is subtle: a level that lists modern browsers but not Opera gets an
// Opera entry with an unreachable version, sorted first, so that a header
// carrying the Opera token is ancient even when it also carries "MSIE ".
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <cstring>
#include <iterator>

// Directives fill a location-level record with minimal versions, substrings and variable values,
// and the merge hands these down and finishes the modern list from the built-in table. At run time
// the two browser variables share one getter, which classifies the User-Agent header again on each
// evaluation and returns the configured value for the matching class or the null value for the
// other. The classifier takes the first modern entry whose token occurs in the header and lets its
// version decide; the ancient rules come into play when no entry decided. It relies on the merge
// having run first, because until then a modern entry holds a table row where the search expects a
// byte offset.
extern zlv_module_t zlv_http_browser_module;

namespace {

struct zlv_http_modern_browser_mask_t {
    u_char name[12];
    // Bytes of the header passed over before the search starts; a token that begins earlier than
    // this is not found.
    zlv_uint_t skip;
    // Distance from the start of the found token to the first byte of its version.
    zlv_uint_t add;
    u_char mask[12];
};

// One `modern_browser` line. The directive stores the version and the table row;
// zlv_http_browser_complete() later supplies the offsets and the search token.
struct zlv_http_modern_browser_t {
    zlv_uint_t version;
    size_t skip; // the table row until the merge
    size_t add;
    u_char name[12];
};

// Starts zeroed, so a null pointer or a zero bit means "not set at this level", which is what the
// merge tests.
struct zlv_http_browser_conf_t {
    zlv_array_t *modern_browsers;
    zlv_array_t *ancient_browsers;
    zlv_http_variable_value_t *modern_browser_value;
    zlv_http_variable_value_t *ancient_browser_value;

    // Turns the answer for a header that no rule decides from ancient to modern.
    unsigned modern_unlisted_browsers : 1;
    // Counts headers beginning with "Mozilla/1" to "Mozilla/4" as ancient.
    unsigned netscape4 : 1;
    // Travels with the array pointer when a level inherits the list. A second pass would take an
    // offset such as 25 for a row of this five-row table.
    unsigned modern_done : 1; // entries completed from the table
};

// Row order is search order, and Opera has to stay in row 0: the guard is a zeroed entry, and the
// test for a configured Opera is `skip == 0`. Its token leaves out the separator while `add` is 6,
// so both "Opera/9.80" and "Opera 9.80" lead to the "9". For Safari the number compared is the one
// after "Safari/", so the configured minimum must be on that scale.
constexpr zlv_http_modern_browser_mask_t zlv_http_modern_browser_masks[] = {
    {"opera", 0, sizeof("Opera ") - 1, "Opera"},
    {"msie", sizeof("Mozilla/4.0 (compatible; ") - 1, sizeof("MSIE ") - 1, "MSIE "},
    {"gecko", sizeof("Mozilla/5.0 (") - 1, sizeof("rv:") - 1, "rv:"},
    {"safari", sizeof("Mozilla/5.0 (") - 1, sizeof("Safari/") - 1, "Safari/"},
    {"konqueror", sizeof("Mozilla/5.0 (compatible; ") - 1, sizeof("Konqueror/") - 1, "Konqueror/"},
};

// Ties the row order and the computed lengths together: "Mozilla/4.0 (compatible; " is 25 bytes,
// "Mozilla/5.0 (" is 13 and "Konqueror/" is 10.
static_assert(zlv_http_modern_browser_masks[1].skip == 25
              && zlv_http_modern_browser_masks[2].skip == 13
              && zlv_http_modern_browser_masks[4].add == 10);

// The version no real browser reaches.
constexpr zlv_uint_t ZLV_HTTP_BROWSER_OPERA_NEVER = 4001000000;

// Classification results.
constexpr zlv_uint_t ZLV_HTTP_MODERN_BROWSER = 0;
// Both constants also serve as the `data` of the two variables, so the getter can compare them
// with the classifier's result directly.
constexpr zlv_uint_t ZLV_HTTP_ANCIENT_BROWSER = 1;

zlv_int_t zlv_http_browser_add_variables(zlv_conf_t *cf);
void *zlv_http_browser_create_conf(zlv_conf_t *cf);
char *zlv_http_browser_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_modern_browser(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_ancient_browser(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_modern_browser_value(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_ancient_browser_value(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// The http and server levels have a location record of their own, so the directives write to the
// same structure at each of the three levels.
#define ZLV_HTTP_BROWSER_CONF (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF)

zlv_command_t zlv_http_browser_commands[] = {

    {zlv_string("modern_browser"), ZLV_HTTP_BROWSER_CONF | ZLV_CONF_TAKE12, zlv_http_modern_browser,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("ancient_browser"), ZLV_HTTP_BROWSER_CONF | ZLV_CONF_1MORE,
     zlv_http_ancient_browser, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("modern_browser_value"), ZLV_HTTP_BROWSER_CONF | ZLV_CONF_TAKE1,
     zlv_http_modern_browser_value, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("ancient_browser_value"), ZLV_HTTP_BROWSER_CONF | ZLV_CONF_TAKE1,
     zlv_http_ancient_browser_value, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_browser_module_ctx = {
    zlv_http_browser_add_variables, // preconfiguration
    nullptr,                        // postconfiguration
    nullptr,                        // create main configuration
    nullptr,                        // init main configuration
    nullptr,                        // create server configuration
    nullptr,                        // merge server configuration
    zlv_http_browser_create_conf,   // create location configuration
    zlv_http_browser_merge_conf,    // merge location configuration
};

// --- run time ---

zlv_uint_t
zlv_http_browser(zlv_http_request_t *r, zlv_http_browser_conf_t *cf)
{
    zlv_http_header_elt_t *ua = r->headers_in.user_agent;

    // Without the header neither the modern list nor the ancient rules are consulted.
    if (ua == nullptr) {
        return cf->modern_unlisted_browsers ? ZLV_HTTP_MODERN_BROWSER : ZLV_HTTP_ANCIENT_BROWSER;
    }

    u_char *name = ua->value.data;
    size_t len = ua->value.len;
    u_char *last = name + len;

    if (cf->modern_browsers) {
        auto *modern = (zlv_http_modern_browser_t *) cf->modern_browsers->elts;

        for (zlv_uint_t i = 0; i < cf->modern_browsers->nelts; i++) {
            // Keeps the search from starting at or beyond the end of a short header.
            if (modern[i].skip >= len) {
                continue;
            }

            size_t mlen = strlen((char *) modern[i].name);
            u_char *p = zlv_strlcasestrn(name + modern[i].skip, last, modern[i].name, mlen - 1);
            if (p == nullptr) {
                continue;
            }

            p += modern[i].add;
            // The token ends the header, so there is no version to read; a later entry may still
            // match.
            if (p >= last) {
                continue;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "browser: \"%s\"", p);

            zlv_uint_t version = 0;
            zlv_uint_t ver = 0;
            zlv_uint_t scale = 1000000;

            // Same arithmetic as in the directive, so the two numbers compare directly. "5.5"
            // gives 5 * 1000000 + 5 * 10000 = 5050000, and "5.10" gives 5100000, which is higher.
            // After four parts the scale is 0 and further parts add nothing.
            while (p < last) {
                u_char c = *p++;

                if (c >= '0' && c <= '9') {
                    ver = ver * 10 + (c - '0');
                    continue;
                }

                if (c == '.') {
                    version += ver * scale;

                    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                                  "version: \"%ui\" \"%ui\"", modern[i].version, version);

                    // Later parts can only add, so a prefix already above the minimum settles it.
                    // Equality has to wait for the rest: with a minimum of 5.5, "MSIE 6.0" returns
                    // here at 6000000, while "MSIE 5.0" stands at 5000000 and reads on.
                    if (version > modern[i].version) {
                        return ZLV_HTTP_MODERN_BROWSER;
                    }

                    ver = 0;
                    scale /= 100;
                    continue;
                }

                // The first byte that is neither a digit nor a dot, such as the ";" in "MSIE
                // 5.5;", ends the version.
                break;
            }

            // The last part has no dot after it and is still pending in `ver`. A token followed by
            // no digits at all leaves the version at 0.
            version += ver * scale;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "version: \"%ui\" \"%ui\"",
                          modern[i].version, version);

            // The first token found decides for good, even when the answer is ancient; later
            // entries are not tried. This is what makes the Opera guard work against a header that
            // also says "MSIE ".
            return version >= modern[i].version ? ZLV_HTTP_MODERN_BROWSER
                                                : ZLV_HTTP_ANCIENT_BROWSER;
        }

        // With a modern list and no "unlisted", an unknown browser is ancient already. The ancient
        // rules below therefore change the outcome only when "unlisted" is set.
        if (!cf->modern_unlisted_browsers) {
            return ZLV_HTTP_ANCIENT_BROWSER;
        }
    }

    // The length test comes first, so that name[8] lies inside the header. The check stands after
    // the modern list because other browsers also begin with "Mozilla/4.0", as MSIE does, and a
    // listed one must be judged by its own version.
    if (cf->netscape4 && len > sizeof("Mozilla/") - 1 + 5
        && zlv_strncmp(name, "Mozilla/", sizeof("Mozilla/") - 1) == 0 && name[8] >= '1'
        && name[8] <= '4')
    {
        return ZLV_HTTP_ANCIENT_BROWSER;
    }

    if (cf->ancient_browsers) {
        auto *ancient = (zlv_str_t *) cf->ancient_browsers->elts;

        for (zlv_uint_t i = 0; i < cf->ancient_browsers->nelts; i++) {
            // An empty substring is contained in every header.
            if (ancient[i].len == 0
                || (ancient[i].len <= len
                    && zlv_strnstr(name, (char *) ancient[i].data, len) != nullptr))
            {
                return ZLV_HTTP_ANCIENT_BROWSER;
            }
        }
    }

    return cf->modern_unlisted_browsers ? ZLV_HTTP_MODERN_BROWSER : ZLV_HTTP_ANCIENT_BROWSER;
}

// For a given request one of the two variables gets its value and the other the null value. The
// value pointers can be followed without a test because the merge puts a default where nothing was
// configured.
zlv_int_t
zlv_http_browser_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *cf = (zlv_http_browser_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_browser_module);

    zlv_uint_t rc = zlv_http_browser(r, cf);

    if (data == ZLV_HTTP_MODERN_BROWSER && rc == ZLV_HTTP_MODERN_BROWSER) {
        *v = *cf->modern_browser_value;
        return ZLV_OK;
    }

    if (data == ZLV_HTTP_ANCIENT_BROWSER && rc == ZLV_HTTP_ANCIENT_BROWSER) {
        *v = *cf->ancient_browser_value;
        return ZLV_OK;
    }

    *v = zlv_http_variable_null_value;
    return ZLV_OK;
}

// Depends on the request's own `msie` flag alone; the browser lists and `data` play no part.
zlv_int_t
zlv_http_msie_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    *v = r->headers_in.msie ? zlv_http_variable_true_value : zlv_http_variable_null_value;
    return ZLV_OK;
}

// --- configuration ---

zlv_http_variable_t zlv_http_browser_vars[] = {
    {zlv_string("msie"), nullptr, zlv_http_msie_variable, 0, ZLV_HTTP_VAR_CHANGEABLE, 0},
    {zlv_string("modern_browser"), nullptr, zlv_http_browser_variable, ZLV_HTTP_MODERN_BROWSER,
     ZLV_HTTP_VAR_CHANGEABLE, 0},
    {zlv_string("ancient_browser"), nullptr, zlv_http_browser_variable, ZLV_HTTP_ANCIENT_BROWSER,
     ZLV_HTTP_VAR_CHANGEABLE, 0},
    zlv_http_null_variable};

// Runs as the preconfiguration step, so the names are known before the directives are read.
zlv_int_t
zlv_http_browser_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_browser_vars);
}

void *
zlv_http_browser_create_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_browser_conf_t));
}

// Compares table rows, so it must run before the rows are replaced by offsets. The casts to a
// signed type let a smaller row minus a larger one come out negative instead of wrapping.
zlv_int_t
zlv_http_modern_browser_sort(const void *one, const void *two)
{
    auto *first = (const zlv_http_modern_browser_t *) one;
    auto *second = (const zlv_http_modern_browser_t *) two;

    return (zlv_int_t) first->skip - (zlv_int_t) second->skip;
}

// Adds the Opera guard, sorts the entries by family and fills them from
// the table; once per level, also for the http level, which is never
// merged as a child itself.
zlv_int_t
zlv_http_browser_complete(zlv_http_browser_conf_t *conf)
{
    if (conf->modern_browsers == nullptr || conf->modern_done) {
        return ZLV_OK;
    }

    auto *browsers = (zlv_http_modern_browser_t *) conf->modern_browsers->elts;
    bool opera = false;

    // At this point `skip` is still the row, and row 0 is Opera.
    for (zlv_uint_t i = 0; i < conf->modern_browsers->nelts; i++) {
        if (browsers[i].skip == 0) {
            opera = true;
            break;
        }
    }

    if (!opera) {
        auto *browser = (zlv_http_modern_browser_t *) zlv_array_push(conf->modern_browsers);
        if (browser == nullptr) {
            return ZLV_ERROR;
        }

        // Zeroing sets the row to 0, so the guard is filled like a configured Opera entry and
        // sorts to the front.
        zlv_memzero(browser, sizeof(zlv_http_modern_browser_t));
        browser->version = ZLV_HTTP_BROWSER_OPERA_NEVER;
    }

    zlv_sort(conf->modern_browsers->elts, conf->modern_browsers->nelts,
             sizeof(zlv_http_modern_browser_t), zlv_http_modern_browser_sort);

    // Read again because the push may have moved the elements to a larger block.
    browsers = (zlv_http_modern_browser_t *) conf->modern_browsers->elts;

    for (zlv_uint_t i = 0; i < conf->modern_browsers->nelts; i++) {
        // `m` refers to the table and not to the entry, so overwriting `skip` below does not
        // change which row is being copied.
        const zlv_http_modern_browser_mask_t &m = zlv_http_modern_browser_masks[browsers[i].skip];

        browsers[i].skip = m.skip;
        browsers[i].add = m.add;
        zlv_memcpy(browsers[i].name, m.mask, sizeof(m.mask));
    }

    conf->modern_done = 1;
    return ZLV_OK;
}

char *
zlv_http_browser_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_browser_conf_t *) parent;
    auto *conf = (zlv_http_browser_conf_t *) child;

    // The parent is finished before anything is taken from it, so a child that inherits shares an
    // array that is already sorted and filled.
    if (zlv_http_browser_complete(prev) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The list and the "unlisted" flag are inherited as a pair. A level that says only "unlisted"
    // does not get the parent's list, and for it the completion has nothing to do.
    if (conf->modern_browsers == nullptr && conf->modern_unlisted_browsers == 0) {
        conf->modern_browsers = prev->modern_browsers;
        conf->modern_unlisted_browsers = prev->modern_unlisted_browsers;
        conf->modern_done = prev->modern_done;

    } else if (zlv_http_browser_complete(conf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // Also a pair: a level with only "netscape4" drops the parent's substrings, and one with only
    // substrings drops the parent's "netscape4".
    if (conf->ancient_browsers == nullptr && conf->netscape4 == 0) {
        conf->ancient_browsers = prev->ancient_browsers;
        conf->netscape4 = prev->netscape4;
    }

    if (conf->modern_browser_value == nullptr) {
        conf->modern_browser_value = prev->modern_browser_value;
    }

    // Reached with null when neither this level nor its parent set a value; the parent's own
    // record is left as it was.
    if (conf->modern_browser_value == nullptr) {
        conf->modern_browser_value = &zlv_http_variable_true_value;
    }

    if (conf->ancient_browser_value == nullptr) {
        conf->ancient_browser_value = prev->ancient_browser_value;
    }

    if (conf->ancient_browser_value == nullptr) {
        conf->ancient_browser_value = &zlv_http_variable_true_value;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_modern_browser(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *bcf = (zlv_http_browser_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    // The argument count includes the directive's name, so 2 means a single argument, for which
    // "unlisted" is the one accepted word.
    if (cf->args->nelts == 2) {
        if (value[1].len == sizeof("unlisted") - 1 && zlv_strcmp(value[1].data, "unlisted") == 0) {
            bcf->modern_unlisted_browsers = 1;
            return ZLV_CONF_OK;
        }

        return ZLV_CONF_ERROR;
    }

    if (bcf->modern_browsers == nullptr) {
        bcf->modern_browsers = zlv_array_create(cf->pool, 5, sizeof(zlv_http_modern_browser_t));
        if (bcf->modern_browsers == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *browser = (zlv_http_modern_browser_t *) zlv_array_push(bcf->modern_browsers);
    if (browser == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(browser, sizeof(zlv_http_modern_browser_t));

    // One past the last row stands for "not found" until the loop below replaces it.
    size_t row = std::size(zlv_http_modern_browser_masks);

    for (size_t i = 0; i < std::size(zlv_http_modern_browser_masks); i++) {
        const u_char *n = zlv_http_modern_browser_masks[i].name;
        size_t nlen = strlen((const char *) n);
        // Equal lengths are required first, so a mere prefix of a family name is rejected; letter
        // case does not matter.
        if (nlen == value[1].len && zlv_strncasecmp((u_char *) n, value[1].data, nlen) == 0) {
            row = i;
            break;
        }
    }

    if (row == std::size(zlv_http_modern_browser_masks)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown browser name \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    browser->skip = row;

    zlv_uint_t version = 0;
    zlv_uint_t ver = 0;
    zlv_uint_t scale = 1000000;

    // Stricter than the run-time parser: there a foreign byte ends the version, here it fails the
    // configuration.
    for (size_t i = 0; i < value[2].len; i++) {
        u_char c = value[2].data[i];

        if (c >= '0' && c <= '9') {
            ver = ver * 10 + (c - '0');
            continue;
        }

        if (c == '.') {
            version += ver * scale;
            ver = 0;
            scale /= 100;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid browser version \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    browser->version = version + ver * scale;

    return ZLV_CONF_OK;
}

// Arguments may mix "netscape4" with substrings in any order. Repeating the directive at one level
// appends to the same array.
char *
zlv_http_ancient_browser(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *bcf = (zlv_http_browser_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        if (value[i].len == sizeof("netscape4") - 1 && zlv_strcmp(value[i].data, "netscape4") == 0)
        {
            bcf->netscape4 = 1;
            continue;
        }

        if (bcf->ancient_browsers == nullptr) {
            bcf->ancient_browsers = zlv_array_create(cf->pool, 4, sizeof(zlv_str_t));
            if (bcf->ancient_browsers == nullptr) {
                return ZLV_CONF_ERROR;
            }
        }

        // The entry takes over the argument's pointer and length; the text itself is not
        // duplicated.
        auto *browser = (zlv_str_t *) zlv_array_push(bcf->ancient_browsers);
        if (browser == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *browser = value[i];
    }

    return ZLV_CONF_OK;
}

// Wraps the argument as a variable value that shares its bytes. The zeroed block leaves the flags
// not set here at 0.
zlv_http_variable_value_t *
zlv_http_browser_make_value(zlv_conf_t *cf, zlv_str_t *text)
{
    auto *v =
        (zlv_http_variable_value_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_variable_value_t));
    if (v == nullptr) {
        return nullptr;
    }

    v->len = (unsigned) text->len;
    v->valid = 1;
    v->data = text->data;

    return v;
}

// A repeated directive at one level replaces the earlier value, and a failed allocation is
// reported as a configuration error.
char *
zlv_http_modern_browser_value(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *bcf = (zlv_http_browser_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    bcf->modern_browser_value = zlv_http_browser_make_value(cf, &value[1]);

    return bcf->modern_browser_value ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}

char *
zlv_http_ancient_browser_value(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *bcf = (zlv_http_browser_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    bcf->ancient_browser_value = zlv_http_browser_make_value(cf, &value[1]);

    return bcf->ancient_browser_value ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}

} // namespace

// Defined outside the unnamed namespace, because the declaration at the top gives it external
// linkage.
zlv_module_t zlv_http_browser_module = {ZLV_MODULE_V1,
                                        &zlv_http_browser_module_ctx, // module context
                                        zlv_http_browser_commands,    // module directives
                                        ZLV_HTTP_MODULE,              // module type
                                        nullptr,                      // init master
                                        nullptr,                      // init module
                                        nullptr,                      // init process
                                        nullptr,                      // init thread
                                        nullptr,                      // exit thread
                                        nullptr,                      // exit process
                                        nullptr,                      // exit master
                                        ZLV_MODULE_V1_PADDING};
