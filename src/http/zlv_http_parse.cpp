// zlv_http_parse.cpp -- the HTTP/1.x byte-level parsers and the path
// decoder.
//
// Each line parser is a switch over a state number that lives in the request
// between calls, so a line may arrive in any number of pieces; pointers it
// records (name, value, URI, method and version bounds) point into the
// caller's buffer, and request reading moves them when it moves a partial
// line into a larger buffer. The state numbers are part of that contract
// (request reading tests `state == 0` to know whether it is between lines),
// so they are fixed by static_asserts below.
//
// What is subtle:
// - The request line classifies the path while it scans it: a path with no
//   double slash, dot segment, backslash, "#" or "%" is used in place,
//   anything else sets complex_uri or quoted_uri and goes through the
//   decoder, which resolves dot segments (a ".." above the root is refused)
//   and percent escapes; a decoded "/" separates segments like a plain one,
//   while a decoded "?", "%" or "#" is kept literally.
// - Header values never carry NUL or a bare CR: both are refused here, so a
//   value can be written back into a header line without re-checking.
// - Numbers are bounded before they are shifted in: the HTTP version, the
//   status code and the chunk size can not overflow whatever the input.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <array>

// The parsing runs in two stages that share the request record. The byte-wise line parsers record
// bounds and flags, return ZLV_AGAIN when the buffer runs out, and leave r->state at 0 when a line
// ends or fails, so the next parser starts at its own first state. A path flagged complex or
// quoted is then rewritten by the decoder into the separate buffer at r->uri.data. The remaining
// functions work on complete strings: they check configured or upstream-supplied URIs, and pick
// named values out of headers and arguments. Chunked framing keeps its state in its own context
// instead, because body parsing pauses at each run of data.
zlv_str_t zlv_http_client_errors[4] = {
    zlv_string("client sent invalid method"),
    zlv_string("client sent invalid request"),
    zlv_string("client sent invalid version"),
    zlv_string("client sent invalid method in HTTP/0.9 request"),
};

// The first and last codes lie 3 apart, which spans four consecutive values, one for each string
// above. A code added to the range without a text, or a changed order, would pair errors with the
// wrong message.
static_assert(ZLV_HTTP_PARSE_INVALID_09_METHOD - ZLV_HTTP_PARSE_INVALID_METHOD == 3,
              "one text per request-line error");

namespace {

// The chunked parser compares against this limit before it multiplies or adds, since signed
// overflow is undefined in C++ and can not be tested for afterwards.
constexpr zlv_off_t zlv_max_off = INT64_MAX;

// "Usual" path bytes: those that need no attention in a path. Not usual are
// the control bytes and space, DEL, and # % + . / ? backslash.
constexpr std::array<bool, 256> zlv_http_usual = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; c++) {
        // Bytes from 0x80 up count as usual, so raw UTF-8 in a path takes the fast route and is
        // kept as sent.
        t[c] = c > 0x20 && c != 0x7f;
    }
    // The separators and "%" can change what the path means, "." may start an extension or a dot
    // segment, and "+" only has to be noted in a flag. All of them must reach the switches behind
    // the usual() tests.
    for (unsigned char c : {'#', '%', '+', '.', '/', '?', '\\'}) {
        t[c] = false;
    }
    return t;
}();

// Header-name bytes mapped to what the hash and the lower-cased copy use:
// "-" and digits as they are, letters in lower case, everything else 0.
constexpr std::array<u_char, 256> zlv_http_lowcase = [] {
    // The array starts zeroed, and 0 doubles as "not a name byte", so one lookup both validates
    // and lower-cases. The underscore stays 0 here because accepting it depends on an argument of
    // the header parser.
    std::array<u_char, 256> t{};
    t['-'] = '-';
    for (int c = '0'; c <= '9'; c++) {
        t[c] = (u_char) c;
    }
    for (int c = 'a'; c <= 'z'; c++) {
        t[c] = (u_char) c;
        // The offset moves a letter to its capital, so both 'h' and 'H' map to 'h' and names that
        // differ in case get the same hash.
        t[c - 'a' + 'A'] = (u_char) c;
    }
    return t;
}();

static_assert(!zlv_http_usual[' '] && !zlv_http_usual['%'] && zlv_http_usual[0x80]
                  && zlv_http_usual['a'] && !zlv_http_usual[0x7f],
              "usual path bytes");
static_assert(zlv_http_lowcase['A'] == 'a' && zlv_http_lowcase['_'] == 0
                  && zlv_http_lowcase[':'] == 0 && zlv_http_lowcase['7'] == '7',
              "header name bytes");

inline bool
usual(u_char ch)
{
    return zlv_http_usual[ch];
}

inline bool
is_method_byte(u_char ch)
{
    // Lower-case letters are not accepted, so "get" is refused as a malformed method, while a
    // well-formed but unlisted name such as "FOO" passes and becomes ZLV_HTTP_UNKNOWN.
    return (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == '-';
}

inline bool
is_letter(u_char ch)
{
    // Setting bit 0x20 folds capitals onto small letters: 'A' is 0x41 and becomes 0x61. Neighbours
    // stay outside the range, as '@' turns into 0x60 and '[' into 0x7b.
    u_char c = (u_char) (ch | 0x20);
    return c >= 'a' && c <= 'z';
}

inline bool
is_digit(u_char ch)
{
    return ch >= '0' && ch <= '9';
}

// Bytes that may stand in a host name or an IP literal besides letters and
// digits (unreserved and sub-delimiter characters, and "%").
inline bool
is_host_byte(u_char ch)
{
    if (is_letter(ch) || is_digit(ch)) {
        return true;
    }

    // The colon, slash, question mark, space and brackets are left out on purpose of the scan,
    // since they end or delimit a host. "@" is missing too, so a URI with user information before
    // the host is refused by the request-line parser.
    switch (ch) {
    case '!':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case ';':
    case '=':
    case '_':
    case '~':
        return true;
    default:
        return false;
    }
}

inline bool
is_ctl(u_char ch)
{
    return ch < 0x20 || ch == 0x7f;
}

inline int
hex_value(u_char ch)
{
    // Digits are tested before the case fold, because folding first would turn the control byte
    // 0x10 into '0'. The result is 0 to 15, so a caller can tell a non-hex byte by the sign alone.
    if (is_digit(ch)) {
        return ch - '0';
    }
    u_char c = (u_char) (ch | 0x20);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The method bit of a name, case-sensitively; unknown names are
// ZLV_HTTP_UNKNOWN.
zlv_uint_t
zlv_http_method_of(const u_char *m, size_t len)
{
    // The length is compared first, so the memory comparison stays within the len bytes of the
    // name, which is not NUL-terminated in the request buffer.
    auto is = [m, len](const char *name) {
        return zlv_strlen(name) == len && zlv_memcmp(m, name, len) == 0;
    };

    switch (len) {
    case 3:
        if (is("GET"))
            return ZLV_HTTP_GET;
        if (is("PUT"))
            return ZLV_HTTP_PUT;
        break;

    case 4:
        // The second letter separates POST, COPY, MOVE and LOCK from HEAD with one test. A new
        // four-letter method without "O" in second place belongs in the else branch, or it would
        // not be found.
        if (m[1] == 'O') {
            if (is("POST"))
                return ZLV_HTTP_POST;
            if (is("COPY"))
                return ZLV_HTTP_COPY;
            if (is("MOVE"))
                return ZLV_HTTP_MOVE;
            if (is("LOCK"))
                return ZLV_HTTP_LOCK;
        } else if (is("HEAD")) {
            return ZLV_HTTP_HEAD;
        }
        break;

    case 5:
        if (is("MKCOL"))
            return ZLV_HTTP_MKCOL;
        if (is("PATCH"))
            return ZLV_HTTP_PATCH;
        if (is("TRACE"))
            return ZLV_HTTP_TRACE;
        break;

    case 6:
        if (is("DELETE"))
            return ZLV_HTTP_DELETE;
        if (is("UNLOCK"))
            return ZLV_HTTP_UNLOCK;
        break;

    case 7:
        if (is("OPTIONS"))
            return ZLV_HTTP_OPTIONS;
        if (is("CONNECT"))
            return ZLV_HTTP_CONNECT;
        break;

    case 8:
        if (is("PROPFIND"))
            return ZLV_HTTP_PROPFIND;
        break;

    case 9:
        if (is("PROPPATCH"))
            return ZLV_HTTP_PROPPATCH;
        break;
    }

    // An unknown name is a result, not a parse error: the request line goes on being parsed and
    // the decision is left to later code.
    return ZLV_HTTP_UNKNOWN;
}

// Case-insensitive comparison of exactly n bytes (NUL bytes included).
inline bool
caseeq(const u_char *a, const u_char *b, size_t n)
{
    // The caller must have checked that both sides hold n bytes, as there is no end test here.
    // With n of 0 the answer is true.
    for (size_t i = 0; i < n; i++) {
        if (zlv_tolower(a[i]) != zlv_tolower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

// Request-line states; the numbers are what r->state holds.
enum {
    // The order matters beyond the asserted numbers: the four states from sw_rl_http_H on are
    // stepped with state++ and used as an index into the expected text, so they must stay
    // consecutive and be followed by the first major digit.
    sw_rl_start = 0,
    sw_rl_start_cr,
    sw_rl_start_again,
    sw_rl_method,
    sw_rl_spaces_before_uri,
    sw_rl_schema,
    sw_rl_schema_slash,
    sw_rl_schema_slash_slash,
    sw_rl_host_start,
    sw_rl_host,
    sw_rl_host_end,
    sw_rl_host_ip_literal,
    sw_rl_port,
    sw_rl_after_slash_in_uri,
    sw_rl_check_uri,
    sw_rl_uri,
    sw_rl_http_09,
    sw_rl_http_H,
    sw_rl_http_HT,
    sw_rl_http_HTT,
    sw_rl_http_HTTP,
    sw_rl_first_major_digit,
    sw_rl_major_digit,
    sw_rl_first_minor_digit,
    sw_rl_minor_digit,
    sw_rl_spaces_after_digit,
    sw_rl_almost_done
};

static_assert(sw_rl_host_end == 10 && sw_rl_after_slash_in_uri == 13 && sw_rl_http_09 == 16
                  && sw_rl_almost_done == 26,
              "request-line state numbers");

// Handles one byte per turn and leaves through one of three exits. For "GET /a.b HTTP/1.1" with CR
// LF, request_start is at "G", uri_start at "/", uri_ext at "b", uri_end at the space after it and
// request_end at the CR, and http_version becomes 1001. The end pointers are exclusive except
// method_end, which points at the last byte of the method. Flags and pointers are only set here,
// not cleared first, so the request must come in with them reset.
zlv_int_t
zlv_http_parse_request_line(zlv_http_request_t *r, zlv_buf_t *b)
{
    zlv_uint_t state = r->state;
    zlv_int_t rc;
    // A local end: the request's pointer fields stored on the way could
    // alias b->last and force a reload per byte.
    u_char *const last = b->last;
    u_char *p;

    assert(b->pos <= last);

    for (p = b->pos; p < last; p++) {
        u_char ch = *p;

        switch (state) {

        case sw_rl_start:
            // The start is recorded even for CR or LF, then overwritten by the next state, so a
            // leading empty line does not become part of the request line.
            r->request_start = p;

            if (ch == CR) {
                state = sw_rl_start_cr;
                break;
            }
            if (ch == LF) {
                state = sw_rl_start_again;
                break;
            }
            if (!is_method_byte(ch)) {
                rc = ZLV_HTTP_PARSE_INVALID_METHOD;
                goto invalid;
            }
            state = sw_rl_method;
            break;

        case sw_rl_start_cr:
            if (ch == LF) {
                state = sw_rl_start_again;
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_start_again:
            // One empty line before the request is tolerated, not more.
            r->request_start = p;

            if (!is_method_byte(ch)) {
                rc = ZLV_HTTP_PARSE_INVALID_METHOD;
                goto invalid;
            }
            state = sw_rl_method;
            break;

        case sw_rl_method:
            if (ch == ' ') {
                // The length passed on is p - request_start, without the space, while method_end
                // is inclusive. For "GET " that gives a length of 3 and method_end at the "T".
                r->method_end = p - 1;
                r->method = zlv_http_method_of(r->request_start, p - r->request_start);
                state = sw_rl_spaces_before_uri;
                break;
            }
            if (!is_method_byte(ch)) {
                rc = ZLV_HTTP_PARSE_INVALID_METHOD;
                goto invalid;
            }
            break;

        case sw_rl_spaces_before_uri:
            // A slash opens a plain path and a letter opens an absolute URI with a scheme. Nothing
            // else is accepted, so "*" fails here, and "host:443" fails later because the byte
            // after the colon has to be a slash.
            if (ch == '/') {
                r->uri_start = p;
                state = sw_rl_after_slash_in_uri;
                break;
            }
            if (is_letter(ch)) {
                r->schema_start = p;
                state = sw_rl_schema;
                break;
            }
            if (ch == ' ') {
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_schema:
            if (is_letter(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
                break;
            }
            if (ch == ':') {
                r->schema_end = p;
                state = sw_rl_schema_slash;
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_schema_slash:
            if (ch == '/') {
                state = sw_rl_schema_slash_slash;
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_schema_slash_slash:
            if (ch == '/') {
                state = sw_rl_host_start;
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_host_start:
            // The start includes the "[" of an IP literal, and host_end is taken after the "]", so
            // the recorded host carries its brackets.
            r->host_start = p;

            if (ch == '[') {
                state = sw_rl_host_ip_literal;
                break;
            }
            state = sw_rl_host;
            [[fallthrough]];

        case sw_rl_host:
            if (is_host_byte(ch)) {
                break;
            }
            [[fallthrough]];

        case sw_rl_host_end:
            // This state is entered by falling through from a host name, or directly after the "]"
            // of an IP literal. In the second case just a delimiter may follow, so "[::1]x" is
            // refused.
            r->host_end = p;

            switch (ch) {
            case ':':
                state = sw_rl_port;
                break;
            case '/':
                r->uri_start = p;
                state = sw_rl_after_slash_in_uri;
                break;
            case '?':
                r->uri_start = p;
                r->args_start = p + 1;
                r->empty_path_in_uri = 1;
                state = sw_rl_uri;
                break;
            case ' ':
                // No path: the "/" right after the scheme's ":" stands in.
                r->uri_start = r->schema_end + 1;
                r->uri_end = r->schema_end + 2;
                state = sw_rl_http_09;
                break;
            default:
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            break;

        case sw_rl_host_ip_literal:
            if (is_host_byte(ch) || ch == ':') {
                break;
            }
            if (ch == ']') {
                state = sw_rl_host_end;
                break;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        case sw_rl_port:
            if (is_digit(ch)) {
                break;
            }

            switch (ch) {
            case '/':
                r->uri_start = p;
                state = sw_rl_after_slash_in_uri;
                break;
            case '?':
                r->uri_start = p;
                r->args_start = p + 1;
                r->empty_path_in_uri = 1;
                state = sw_rl_uri;
                break;
            case ' ':
                r->uri_start = r->schema_end + 1;
                r->uri_end = r->schema_end + 2;
                state = sw_rl_http_09;
                break;
            default:
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            break;

        // The first byte of a segment decides whether it may be a dot segment or a repeated slash,
        // which is why it has a state apart from sw_rl_check_uri.
        case sw_rl_after_slash_in_uri:
            if (usual(ch)) {
                state = sw_rl_check_uri;
                break;
            }

            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_rl_http_09;
                break;
            case CR:
                r->uri_end = p;
                // A line that ends right after the path carries no version, which is the HTTP/0.9
                // form. Just the minor number is written, so http_version comes out as 9 if
                // http_major is still 0.
                r->http_minor = 9;
                state = sw_rl_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '.':
            case '/':
            case '\\':
            case '#':
                // This is deliberately wide: "/.name" is flagged as well, though it is no dot
                // segment, and the decoder sorts out the difference. Missing a real "/../" would
                // be worse than decoding a path needlessly.
                r->complex_uri = 1;
                state = sw_rl_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_rl_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_rl_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            default:
                if (is_ctl(ch)) {
                    rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                    goto invalid;
                }
                state = sw_rl_check_uri;
                break;
            }
            break;

        case sw_rl_check_uri:
            if (usual(ch)) {
                break;
            }

            switch (ch) {
            case '/':
                // A segment that ends in "." needs the decoder.
                if (r->uri_ext == p) {
                    r->complex_uri = 1;
                    state = sw_rl_uri;
                    break;
                }
                // An extension belongs to the last segment, so "/a.b/c" must end up with none.
                r->uri_ext = nullptr;
                state = sw_rl_after_slash_in_uri;
                break;
            case '.':
                // Each later dot moves the mark, so "/a.tar.gz" has the extension "gz". The mark
                // also lets the next slash see whether the dot was the last byte of its segment.
                r->uri_ext = p + 1;
                break;
            case ' ':
                r->uri_end = p;
                state = sw_rl_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->http_minor = 9;
                state = sw_rl_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '\\':
                r->complex_uri = 1;
                state = sw_rl_after_slash_in_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_rl_uri;
                break;
            case '?':
                // The arguments stay inside uri_start to uri_end, and args_start marks where they
                // begin. The path itself ends one byte before it, at the "?".
                r->args_start = p + 1;
                state = sw_rl_uri;
                break;
            case '#':
                r->complex_uri = 1;
                state = sw_rl_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            default:
                if (is_ctl(ch)) {
                    rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                    goto invalid;
                }
                break;
            }
            break;

        case sw_rl_uri:
            // Path classification has ended here, because either the decoder will read the path
            // again or the arguments have begun. A "?" or "+" is therefore not recorded in this
            // state; for a flagged path the decoder finds both.
            if (usual(ch)) {
                break;
            }

            switch (ch) {
            case ' ':
                r->uri_end = p;
                state = sw_rl_http_09;
                break;
            case CR:
                r->uri_end = p;
                r->http_minor = 9;
                state = sw_rl_almost_done;
                break;
            case LF:
                r->uri_end = p;
                r->http_minor = 9;
                goto done;
            case '#':
                // A fragment after the arguments still needs the decoder, since that is where the
                // text from "#" on is cut off.
                r->complex_uri = 1;
                break;
            default:
                if (is_ctl(ch)) {
                    rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                    goto invalid;
                }
                break;
            }
            break;

        case sw_rl_http_09:
            switch (ch) {
            // Spaces between the URI and the version may repeat. If the line ends after them
            // instead of reaching an "H", as in "GET /a " and a line end, it counts as HTTP/0.9.
            case ' ':
                break;
            case CR:
                r->http_minor = 9;
                state = sw_rl_almost_done;
                break;
            case LF:
                r->http_minor = 9;
                goto done;
            case 'H':
                r->http_protocol.data = p;
                state = sw_rl_http_H;
                break;
            default:
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            break;

        case sw_rl_http_H:
        case sw_rl_http_HT:
        case sw_rl_http_HTT:
        case sw_rl_http_HTTP: {
            // The "H" is already consumed, so sw_rl_http_H expects index 0, the first "T", and
            // sw_rl_http_HTTP expects index 3, the slash. Stepping the state once more leads to
            // the first version digit.
            static const char expect[] = "TTP/";
            if (ch != (u_char) expect[state - sw_rl_http_H]) {
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            state++;
            break;
        }

        case sw_rl_first_major_digit:
            // A leading 0 is a malformed request, so "HTTP/0.9" can not be spelled out. A digit
            // from 2 to 9 is well formed but unsupported, and gets the separate version error so
            // that the two can be answered differently.
            if (ch < '1' || ch > '9') {
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            r->http_major = ch - '0';
            if (r->http_major > 1) {
                rc = ZLV_HTTP_PARSE_INVALID_VERSION;
                goto invalid;
            }
            state = sw_rl_major_digit;
            break;

        case sw_rl_major_digit:
            if (ch == '.') {
                state = sw_rl_first_minor_digit;
                break;
            }
            if (!is_digit(ch)) {
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            // The major version is at most 1 here, so this can not overflow.
            r->http_major = r->http_major * 10 + (ch - '0');
            if (r->http_major > 1) {
                rc = ZLV_HTTP_PARSE_INVALID_VERSION;
                goto invalid;
            }
            break;

        case sw_rl_first_minor_digit:
            if (!is_digit(ch)) {
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            r->http_minor = ch - '0';
            state = sw_rl_minor_digit;
            break;

        case sw_rl_minor_digit:
            if (ch == CR) {
                state = sw_rl_almost_done;
                break;
            }
            if (ch == LF) {
                goto done;
            }
            if (ch == ' ') {
                state = sw_rl_spaces_after_digit;
                break;
            }
            // The limit is tested before the next digit is added: 99 may still grow to 999, but
            // 999 may not grow. The minor number thus stays below 1000 and can not spill into the
            // major part of http_version.
            if (!is_digit(ch) || r->http_minor > 99) {
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            r->http_minor = r->http_minor * 10 + (ch - '0');
            break;

        case sw_rl_spaces_after_digit:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_rl_almost_done;
                break;
            case LF:
                goto done;
            default:
                rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
                goto invalid;
            }
            break;

        case sw_rl_almost_done:
            // The CR may have arrived in an earlier call, so p - 1 relies on the line lying in one
            // contiguous buffer. The request end is put on the CR, which leaves both line-end
            // bytes out.
            r->request_end = p - 1;
            if (ch == LF) {
                goto done;
            }
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;

        default:
            assert(0 && "request-line state");
            rc = ZLV_HTTP_PARSE_INVALID_REQUEST;
            goto invalid;
        }
    }

    // The whole buffer has been consumed, so p equals last. More bytes must be appended before the
    // next call, which continues from the saved state.
    b->pos = p;
    r->state = state;
    return ZLV_AGAIN;

done:

    b->pos = p + 1;

    // It is still null when a bare LF ended the line, because only the CR route sets it earlier. A
    // stale pointer from an earlier request would be kept here, so the field must be null when a
    // request line starts.
    if (r->request_end == nullptr) {
        r->request_end = p;
    }

    // The major number counts in thousands, so 1.0 becomes 1000 and 1.1 becomes 1001, and versions
    // compare as plain integers.
    r->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_rl_start;

    // This can only be decided once the whole line is known, since the method comes first and the
    // missing version last. The line has already been consumed and the state reset when the error
    // is returned.
    if (r->http_version == ZLV_HTTP_VERSION_9 && r->method != ZLV_HTTP_GET) {
        return ZLV_HTTP_PARSE_INVALID_09_METHOD;
    }

    return ZLV_OK;

invalid:

    // The position stays on the refused byte rather than after it, so what was accepted of the
    // line lies before b->pos.
    b->pos = p;
    r->state = sw_rl_start;
    return rc;
}

// Header-line states.
enum {
    sw_hl_start = 0,
    sw_hl_name,
    sw_hl_space_before_value,
    sw_hl_value,
    sw_hl_space_after_value,
    sw_hl_ignore_line,
    sw_hl_almost_done,
    sw_hl_header_almost_done
};

// A byte inside a header value that neither ends it nor is refused, as
// a table: one load per byte of the run instead of four tests.
static constexpr struct zlv_http_value_bytes_t {
    bool plain[256] = {};
    constexpr zlv_http_value_bytes_t()
    {
        for (unsigned c = 0; c < 256; c++) {
            // These four bytes are the ones that the switch in sw_hl_value names. The two must
            // agree: a byte given its own case there but left plain here would be skipped by the
            // fast loop without being noticed.
            plain[c] = c != ' ' && c != CR && c != LF && c != '\0';
        }
    }
} zlv_http_value_bytes;

static inline bool
zlv_http_value_plain(u_char ch)
{
    return zlv_http_value_bytes.plain[ch];
}

// Returns ZLV_OK once per header and ZLV_HTTP_PARSE_HEADER_DONE at the empty line, so the caller
// loops and takes the recorded bounds after each header. For "Host: a b " the name ends at the
// colon, the value starts at "a" and ends after "b", with outer spaces dropped and the inner one
// kept. The hash and the index into the lower-cased name are saved on ZLV_AGAIN, so a name split
// between two reads gets the same hash as one read whole.
zlv_int_t
zlv_http_parse_header_line(zlv_http_request_t *r, zlv_buf_t *b, zlv_uint_t allow_underscores)
{
    zlv_uint_t state = r->state;
    zlv_uint_t hash = r->header_hash;
    zlv_uint_t i = r->lowcase_index;
    // Locals, not the records' fields: every byte stored into the
    // lower-cased copy could alias them and force a reload per byte.
    u_char *const last = b->last;
    u_char *const lc = r->lowcase_header;
    u_char *p;

    // Masking with the length minus one equals a modulo only for powers of two. With another
    // length the index would jump about and leave parts of the copy unwritten.
    static_assert((ZLV_HTTP_LC_HEADER_LEN & (ZLV_HTTP_LC_HEADER_LEN - 1)) == 0,
                  "the lower-cased copy wraps by masking");

    assert(b->pos <= b->last);
    assert(i < ZLV_HTTP_LC_HEADER_LEN);

    for (p = b->pos; p < last; p++) {
        u_char ch = *p;
        u_char c;

        switch (state) {

        case sw_hl_start:
            r->header_name_start = p;
            // The mark applies to one line, so it must be cleared here or a single odd name would
            // spoil all the headers after it.
            r->invalid_header = 0;

            if (ch == CR) {
                r->header_end = p;
                state = sw_hl_header_almost_done;
                break;
            }
            if (ch == LF) {
                r->header_end = p;
                goto header_done;
            }

            state = sw_hl_name;

            c = zlv_http_lowcase[ch];
            if (c == 0 && ch == '_' && allow_underscores) {
                c = ch;
            }

            if (c) {
                // The hash starts from 0 rather than from the saved value, which still belongs to
                // the previous header.
                hash = zlv_hash(0, c);
                lc[0] = c;
                i = 1;
                break;
            }

            // A folded line (leading space) and an empty name are refused.
            if (ch <= 0x20 || ch == 0x7f || ch == ':') {
                r->header_end = p;
                goto invalid;
            }

            // The name has a byte outside the accepted set, but the line is still parsed to its
            // end. The caller sees ZLV_OK together with invalid_header and can drop this one
            // header without failing the request.
            hash = 0;
            i = 0;
            r->invalid_header = 1;
            break;

        case sw_hl_name:
            c = zlv_http_lowcase[ch];
            if (c == 0 && ch == '_' && allow_underscores) {
                c = ch;
            }

            if (c) {
                hash = zlv_hash(hash, c);
                lc[i] = c;
                // A name longer than the copy wraps to index 0 and overwrites its beginning, while
                // the hash keeps covering every accepted byte. The copy is therefore complete only
                // if the index equals the length of the name.
                i = (i + 1) & (ZLV_HTTP_LC_HEADER_LEN - 1);

                // The rest of a run of name characters without the switch;
                // p stops on the last of them, the loop steps past it.
                while (p + 1 < last && (c = zlv_http_lowcase[p[1]]) != 0) {
                    // This loop knows just the table, so an underscore ends the run and goes back
                    // through the switch, where allow_underscores is applied.
                    p++;
                    hash = zlv_hash(hash, c);
                    lc[i] = c;
                    i = (i + 1) & (ZLV_HTTP_LC_HEADER_LEN - 1);
                }
                break;
            }

            if (ch == ':') {
                r->header_name_end = p;
                state = sw_hl_space_before_value;
                break;
            }

            // Some upstreams repeat their status line among the headers.
            if (ch == '/' && r->upstream != nullptr && p - r->header_name_start == 4
                && zlv_memcmp(r->header_name_start, "HTTP", 4) == 0)
            {
                // The match is exact: four bytes "HTTP" in capitals, then the slash, and only
                // while an upstream is attached. From a client the same line is marked invalid
                // instead.
                state = sw_hl_ignore_line;
                break;
            }

            // A space before the colon, as in "Host : x", is an error for the whole header block
            // and not merely an invalid name, since readers could disagree on where such a name
            // ends.
            if (ch <= 0x20 || ch == 0x7f) {
                r->header_end = p;
                goto invalid;
            }

            // The odd byte goes into neither the hash nor the copy, so both describe a shorter
            // name than the one sent and must not be used for lookup while invalid_header is set.
            r->invalid_header = 1;
            break;

        case sw_hl_space_before_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                // An empty value gets equal start and end pointers, so its length is 0 and the
                // pointer is still valid.
                r->header_start = p;
                r->header_end = p;
                state = sw_hl_almost_done;
                break;
            case LF:
                r->header_start = p;
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            default:
                // Only spaces are skipped in front of a value. A tab starts the value and becomes
                // part of it.
                r->header_start = p;
                state = sw_hl_value;
                break;
            }
            break;

        case sw_hl_value:
            switch (ch) {
            case ' ':
                // This end is provisional. If more text follows, the value state takes over again
                // and a later space or line end moves the mark, so trailing spaces are cut without
                // looking back.
                r->header_end = p;
                state = sw_hl_space_after_value;
                break;
            case CR:
                r->header_end = p;
                state = sw_hl_almost_done;
                break;
            case LF:
                r->header_end = p;
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            default:
                // The rest of a run of bytes that change nothing, as above.
                while (p + 1 < last && zlv_http_value_plain(p[1])) {
                    p++;
                }
                break;
            }
            break;

        case sw_hl_space_after_value:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = sw_hl_almost_done;
                break;
            case LF:
                goto done;
            case '\0':
                r->header_end = p;
                goto invalid;
            default:
                state = sw_hl_value;
                break;
            }
            break;

        case sw_hl_ignore_line:
            // Nothing is reported for the skipped line. The loop goes on with the next header in
            // the same call, and sw_hl_start sets the name and its hash afresh.
            if (ch == LF) {
                state = sw_hl_start;
            }
            break;

        case sw_hl_almost_done:
            // A CR must end the line: a bare CR inside a value is refused.
            if (ch == LF) {
                goto done;
            }
            // Repeated CRs before the LF are tolerated. The value does not grow, because
            // header_end was set when its end was first seen.
            if (ch == CR) {
                break;
            }
            r->header_end = p;
            goto invalid;

        case sw_hl_header_almost_done:
            if (ch == LF) {
                goto header_done;
            }
            r->header_end = p;
            goto invalid;

        default:
            assert(0 && "header-line state");
            r->header_end = p;
            goto invalid;
        }
    }

    b->pos = p;
    r->state = state;
    // These two were kept in locals during the loop and have to be written back, or a name split
    // between reads would resume with an old hash.
    r->header_hash = hash;
    r->lowcase_index = i;
    return ZLV_AGAIN;

done:

    b->pos = p + 1;
    r->state = sw_hl_start;
    r->header_hash = hash;
    r->lowcase_index = i;
    return ZLV_OK;

header_done:

    b->pos = p + 1;
    r->state = sw_hl_start;
    return ZLV_HTTP_PARSE_HEADER_DONE;

invalid:

    // The position stays on the refused byte, and header_end was set to it before each jump here,
    // so the text from header_name_start to header_end can be quoted in a message.
    b->pos = p;
    r->state = sw_hl_start;
    r->header_hash = hash;
    r->lowcase_index = i;
    return ZLV_HTTP_PARSE_INVALID_HEADER;
}

// Classifies a URI whose bounds are already known, with the same flags as the request line but
// without a saved state, since the input is complete. ZLV_OK means just that the syntax holds: the
// caller still has to look at complex_uri and quoted_uri to learn whether decoding is needed. As
// in the line parser, the flags and uri_ext are not cleared here.
zlv_int_t
zlv_http_parse_uri(zlv_http_request_t *r)
{
    enum { sw_start = 0, sw_after_slash_in_uri, sw_check_uri, sw_uri } state = sw_start;

    for (u_char *p = r->uri_start; p < r->uri_end; p++) {
        u_char ch = *p;

        // Control bytes and spaces are refused before the switch in every state, so the cases
        // below need no tests for them, and in the arguments they are refused too.
        if (ch <= 0x20 || ch == 0x7f) {
            return ZLV_ERROR;
        }

        switch (state) {

        case sw_start:
            if (ch != '/') {
                return ZLV_ERROR;
            }
            state = sw_after_slash_in_uri;
            break;

        case sw_after_slash_in_uri:
            if (usual(ch)) {
                state = sw_check_uri;
                break;
            }

            switch (ch) {
            case '\\':
                r->complex_uri = 1;
                break;
            case '#':
            case '.':
            case '/':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            default:
                state = sw_check_uri;
                break;
            }
            break;

        case sw_check_uri:
            if (usual(ch)) {
                break;
            }

            switch (ch) {
            case '/':
                // The mark sits right after the last dot, so meeting it at the slash means that
                // the segment ended in a dot, as in "/a./b".
                if (r->uri_ext == p) {
                    r->complex_uri = 1;
                    state = sw_uri;
                    break;
                }
                r->uri_ext = nullptr;
                state = sw_after_slash_in_uri;
                break;
            case '.':
                r->uri_ext = p + 1;
                break;
            case '\\':
                r->complex_uri = 1;
                state = sw_after_slash_in_uri;
                break;
            case '%':
                r->quoted_uri = 1;
                state = sw_uri;
                break;
            case '?':
                r->args_start = p + 1;
                state = sw_uri;
                break;
            case '#':
                r->complex_uri = 1;
                state = sw_uri;
                break;
            case '+':
                r->plus_in_uri = 1;
                break;
            }
            break;

        case sw_uri:
            // A "?" that comes after an escape or a dot segment is not recorded here. The complex
            // or quoted flag is set by then, and the decoder finds the arguments.
            if (ch == '#') {
                r->complex_uri = 1;
            }
            break;
        }
    }

    // An empty path never reached the required "/".
    return state == sw_start ? ZLV_ERROR : ZLV_OK;
}

// Copies the path to r->uri.data and takes bytes back when a dot segment closes. "/a/./b/../c%2Fd"
// grows to "/a/.", drops the dot, grows to "/a/b/..", steps back to "/a/" and ends as "/a/c/d".
// The buffer needs room for the input length plus one byte, the extra one for the slash of an
// empty path. On an error r->uri.len is not set, though bytes may have been written.
zlv_int_t
zlv_http_parse_complex_uri(zlv_http_request_t *r, zlv_uint_t merge_slashes)
{
    enum {
        sw_usual = 0,
        sw_slash,
        sw_dot,
        sw_dot_dot,
        sw_quoted,
        sw_quoted_second
    } state = sw_usual,
      quoted_state = sw_usual;

    zlv_log_t *log = r->connection->log;
    u_char *p = r->uri_start;
    u_char *end = r->uri_end;
    u_char *start = r->uri.data;
    u_char *u = start;
    u_char decoded = 0;

    assert(p != nullptr && p <= end && start != nullptr);

    // Values from the first scan point into the raw request and may rest on text that decoding
    // changes, so both are found again. From here on uri_ext points into the output buffer.
    r->uri_ext = nullptr;
    r->args_start = nullptr;

    if (r->empty_path_in_uri) {
        *u++ = '/';
    }

    // Steps back over "/.." and the segment before it; false when that
    // would climb above the root.
    auto dot_dot_back = [&]() -> bool {
        // Four bytes are the least that "/.." can follow, one in front of it. "/a/b/.." is 7 bytes
        // long: minus 4 gives index 3, the "b", the scan stops at the slash at index 2, and
        // writing resumes at 3 with "/a/" kept. A bare "/.." is just 3 bytes long and fails.
        if (u - start < 4) {
            return false;
        }
        u -= 4;
        for (;;) {
            if (*u == '/') {
                u++;
                return true;
            }
            if (u == start) {
                return false;
            }
            u--;
        }
    };

    while (p < end) {
        // The position moves on before the byte is judged, so below p == end means that ch is the
        // last byte, and p after a "?" is already the first argument byte.
        u_char ch = *p++;

    again:

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "s:%d in:'%Xd:%c'", (int) state, (int) ch,
                      (int) ch);

        switch (state) {

        case sw_usual:
            if (usual(ch)) {
                *u++ = ch;
                break;
            }

            switch (ch) {
            case '\\':
                // A trailing backslash is dropped rather than made a slash.
                if (p == end) {
                    break;
                }
                [[fallthrough]];
            case '/':
                // A segment that ends in a single dot loses the dot.
                if (u - start >= 2 && u[-1] == '.' && u[-2] != '.') {
                    // The test in front also wants the byte before the dot not to be a dot, so
                    // "/a./b" becomes "/a/b" while "/a../b" keeps both dots. A real ".." segment
                    // is handled by its own state.
                    u--;
                }
                r->uri_ext = nullptr;
                *u++ = '/';
                state = sw_slash;
                break;
            case '.':
                r->uri_ext = u + 1;
                *u++ = ch;
                break;
            case '%':
                // Remembering the state lets an escaped byte act where it stands. In "/%2e%2e/"
                // the first dot is read in sw_slash and the second in sw_dot, so the escapes climb
                // a level exactly as "/../" does.
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            case '+':
                r->plus_in_uri = 1;
                *u++ = ch;
                break;
            default:
                *u++ = ch;
                break;
            }
            break;

        case sw_slash:
            if (usual(ch)) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '\\':
                // A backslash after a slash is dropped whatever merge_slashes says. The setting
                // below decides only about repeated forward slashes.
                break;
            case '/':
                if (!merge_slashes) {
                    *u++ = ch;
                }
                break;
            // A dot that opens a segment does not set uri_ext, so "/.profile" has no extension,
            // whereas "/a.b" has "b".
            case '.':
                *u++ = ch;
                state = sw_dot;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                r->args_start = p;
                goto args;
            case '#':
                goto done;
            case '+':
                r->plus_in_uri = 1;
                *u++ = ch;
                state = sw_usual;
                break;
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }
            break;

        case sw_dot:
            if (usual(ch)) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '\\':
            case '/':
                // The dot was copied before its meaning was known. Taking it back leaves the
                // output right behind the previous slash, which is why the state is sw_slash
                // again.
                u--;
                state = sw_slash;
                break;
            case '.':
                *u++ = ch;
                state = sw_dot_dot;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '?':
                u--;
                r->args_start = p;
                goto args;
            case '#':
                u--;
                goto done;
            case '+':
                r->plus_in_uri = 1;
                *u++ = ch;
                state = sw_usual;
                break;
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }
            break;

        case sw_dot_dot:
            if (usual(ch)) {
                *u++ = ch;
                state = sw_usual;
                break;
            }

            switch (ch) {
            case '\\':
            case '/':
            case '?':
            case '#':
                // A "?" or "#" ends a segment as a slash does, so "/a/..?x" has to step back to
                // "/" before the arguments are split off.
                if (!dot_dot_back()) {
                    return ZLV_HTTP_PARSE_INVALID_REQUEST;
                }
                if (ch == '?') {
                    r->args_start = p;
                    goto args;
                }
                if (ch == '#') {
                    goto done;
                }
                state = sw_slash;
                break;
            case '%':
                quoted_state = state;
                state = sw_quoted;
                break;
            case '+':
                r->plus_in_uri = 1;
                *u++ = ch;
                state = sw_usual;
                break;
            // A third dot lands here, so "/..." is an ordinary name and nothing is removed.
            default:
                *u++ = ch;
                state = sw_usual;
                break;
            }
            break;

        case sw_quoted: {
            r->quoted_uri = 1;

            int h = hex_value(ch);
            if (h < 0) {
                return ZLV_HTTP_PARSE_INVALID_REQUEST;
            }
            // The first digit is held unshifted until the second is known: for "%2F" it is 2, and
            // then 2 * 16 + 15 gives 0x2f.
            decoded = (u_char) h;
            state = sw_quoted_second;
            break;
        }

        case sw_quoted_second:
            if (is_digit(ch)) {
                ch = (u_char) ((decoded << 4) + (ch - '0'));

                // "%" is 0x25 and "#" is 0x23, both ending in a digit, so this branch is where
                // they appear. They are written directly, because a second pass through the switch
                // would take them for a new escape or a fragment: "%2541" becomes "%41" and not
                // "A".
                if (ch == '%' || ch == '#') {
                    *u++ = ch;
                    state = sw_usual;
                    break;
                }
                // An escaped NUL would cut the path short wherever it is used as a C string, such
                // as a file name.
                if (ch == '\0') {
                    return ZLV_HTTP_PARSE_INVALID_REQUEST;
                }

                // Decoded bytes are read as if they had been sent plain.
                state = quoted_state;
                goto again;
            }

            {
                u_char c = (u_char) (ch | 0x20);
                if (c >= 'a' && c <= 'f') {
                    ch = (u_char) ((decoded << 4) + (c - 'a') + 10);

                    // "?" is 0x3f and ends in a hex letter, so it is tested here rather than in
                    // the digit branch. Written directly, it stays part of the path and does not
                    // start the arguments.
                    if (ch == '?') {
                        *u++ = ch;
                        state = sw_usual;
                        break;
                    }
                    if (ch == '+') {
                        r->plus_in_uri = 1;
                    }

                    state = quoted_state;
                    goto again;
                }
            }

            return ZLV_HTTP_PARSE_INVALID_REQUEST;
        }
    }

    // The input ended inside an escape, as in "/a%4".
    if (state == sw_quoted || state == sw_quoted_second) {
        return ZLV_HTTP_PARSE_INVALID_REQUEST;
    }

    // The end of input closes the last segment just as a slash would, so "/a/." becomes "/a/" and
    // "/a/.." becomes "/".
    if (state == sw_dot) {
        u--;

    } else if (state == sw_dot_dot) {
        if (!dot_dot_back()) {
            return ZLV_HTTP_PARSE_INVALID_REQUEST;
        }
    }

    goto done;

args:

    // A "#" ends the arguments; args_start is then no longer needed.
    for (u_char *q = p; q < end; q++) {
        if (*q == '#') {
            // For "?x=1#top" the arguments become "x=1". Without a "#", r->args is left untouched
            // and args_start stays set to mark where they begin.
            r->args.len = q - r->args_start;
            r->args.data = r->args_start;
            r->args_start = nullptr;
            break;
        }
    }

done:

    // Each input byte adds at most one output byte and an escape turns three into one. The extra
    // byte is the slash written for an empty path.
    assert(u >= start && (size_t) (u - start) <= (size_t) (end - r->uri_start) + 1);

    r->uri.len = u - start;

    // A path that ends in a dot, such as "/a.", gives an extension of length 0. Stepping back over
    // ".." can not leave the mark beyond u, because the slash before the dots has cleared it.
    if (r->uri_ext) {
        assert(r->uri_ext <= u);
        r->exten.len = u - r->uri_ext;
        r->exten.data = r->uri_ext;
    }

    r->uri_ext = nullptr;

    return ZLV_OK;
}

// Reads the first line of a response in pieces, keeping its place in r->state and the version
// digits in r->http_major and r->http_minor, so both must be free for this use. For "HTTP/1.1 200
// OK" the code is 200, start to end covers "200 OK" and http_version is 1001. ZLV_ERROR says that
// the bytes are not a status line, and b->pos is left at the one that did not fit.
zlv_int_t
zlv_http_parse_status_line(zlv_http_request_t *r, zlv_buf_t *b, zlv_http_status_t *status)
{
    enum {
        sw_start = 0,
        sw_H,
        sw_HT,
        sw_HTT,
        sw_HTTP,
        sw_first_major_digit,
        sw_major_digit,
        sw_first_minor_digit,
        sw_minor_digit,
        sw_status,
        sw_status_2,
        sw_status_3,
        sw_space_after_status,
        sw_status_text,
        sw_almost_done
    };

    static_assert(sw_status == 9 && sw_almost_done == 14, "status-line state numbers");

    zlv_uint_t state = r->state;
    u_char *p;

    assert(b->pos <= b->last);

    for (p = b->pos; p < b->last; p++) {
        u_char ch = *p;

        switch (state) {

        case sw_start:
            // The line start is kept so that a caller can find the beginning of the line again
            // after a failure further on.
            status->line_start = p;
            if (ch != 'H') {
                goto invalid;
            }
            state = sw_H;
            break;

        case sw_H:
        case sw_HT:
        case sw_HTT:
        case sw_HTTP: {
            static const char expect[] = "TTP/";
            // The same indexing as in the request line, relative to this enum's own numbers, so
            // the four states must stay consecutive here as well.
            if (ch != (u_char) expect[state - sw_H]) {
                goto invalid;
            }
            state++;
            break;
        }

        case sw_first_major_digit:
            if (ch < '1' || ch > '9') {
                goto invalid;
            }
            r->http_major = ch - '0';
            state = sw_major_digit;
            break;

        case sw_major_digit:
            if (ch == '.') {
                state = sw_first_minor_digit;
                break;
            }
            // Any major version is accepted, unlike in a request. The test limits it to three
            // digits, so http_version is at most 999 * 1000 + 999.
            if (!is_digit(ch) || r->http_major > 99) {
                goto invalid;
            }
            r->http_major = r->http_major * 10 + (ch - '0');
            break;

        case sw_first_minor_digit:
            if (!is_digit(ch)) {
                goto invalid;
            }
            r->http_minor = ch - '0';
            state = sw_minor_digit;
            break;

        case sw_minor_digit:
            if (ch == ' ') {
                state = sw_status;
                break;
            }
            if (!is_digit(ch) || r->http_minor > 99) {
                goto invalid;
            }
            r->http_minor = r->http_minor * 10 + (ch - '0');
            break;

        case sw_status:
            if (ch == ' ') {
                break;
            }
            if (!is_digit(ch)) {
                goto invalid;
            }
            // Spaces before the code are skipped by the test above, so start sits on the first
            // digit.
            status->code = ch - '0';
            status->start = p;
            state = sw_status_2;
            break;

        case sw_status_2:
        case sw_status_3:
            if (!is_digit(ch)) {
                goto invalid;
            }
            // Stepping the state after each digit allows exactly three. "2000" fails because its
            // fourth digit is not accepted in sw_space_after_status, and the code stays within 0
            // to 999.
            status->code = status->code * 10 + (ch - '0');
            state++;
            break;

        case sw_space_after_status:
            switch (ch) {
            case ' ':
            // A dot is taken for codes with a sub-number such as "403.1"; the rest then counts as
            // status text.
            case '.':
                state = sw_status_text;
                break;
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                status->end = p;
                goto done;
            default:
                goto invalid;
            }
            break;

        case sw_status_text:
            // Any other byte of the text is passed over unchecked. A CR must be followed by LF, so
            // a CR in the middle of the text is refused.
            switch (ch) {
            case CR:
                state = sw_almost_done;
                break;
            case LF:
                status->end = p;
                goto done;
            }
            break;

        case sw_almost_done:
            // This steps back to the CR, so both line-end forms leave the text without its
            // terminator.
            status->end = p - 1;
            if (ch == LF) {
                goto done;
            }
            goto invalid;

        default:
            assert(0 && "status-line state");
            goto invalid;
        }
    }

    b->pos = p;
    r->state = state;
    return ZLV_AGAIN;

done:

    b->pos = p + 1;
    status->http_version = r->http_major * 1000 + r->http_minor;
    r->state = sw_start;
    return ZLV_OK;

invalid:

    b->pos = p;
    r->state = sw_start;
    return ZLV_ERROR;
}

namespace {

// A ".." segment at p: ".." followed by the end, "/" or a backslash.
inline bool
dot_dot_segment(const u_char *p, const u_char *end)
{
    // The length is tested before the third byte is read, so a URI that ends in ".." is not read
    // past its end. A name such as "..a" is no such segment.
    return end - p >= 2 && p[0] == '.' && p[1] == '.'
           && (end - p == 2 || p[2] == '/' || p[2] == '\\');
}

// The ".." and NUL rules over a URI without arguments.
bool
uri_has_unsafe_part(const u_char *p, const u_char *end)
{
    // The loop looks at ".." only after a separator, so a relative URI like "../x" needs this test
    // of the very beginning. An empty URI is refused here too.
    if (p == end || dot_dot_segment(p, end)) {
        return true;
    }

    while (p < end) {
        u_char ch = *p++;

        if (ch == '\0') {
            return true;
        }
        // The position is already past the separator, so it points at the first byte of the next
        // segment: "/a/..b" passes and "/a/.." does not.
        if ((ch == '/' || ch == '\\') && dot_dot_segment(p, end)) {
            return true;
        }
    }

    return false;
}

} // namespace

// Splits, decodes and checks a URI that did not come from the request line, changing uri in place.
// With "/a/%2e%2e/b?x" the arguments become "x", the raw path passes, the decoded "/a/../b" does
// not, and the result is ZLV_ERROR. args is written only if there is a "?", so the caller sets its
// default. After an error both strings may already have been changed and should not be used.
zlv_int_t
zlv_http_parse_unsafe_uri(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args, zlv_uint_t flags)
{
    zlv_log_t *log = r->connection->log;
    // The copy keeps the pointer and full length from before the split and the decoding, so the
    // message shows the arguments as well.
    zlv_str_t original = *uri;
    u_char *p = uri->data;
    u_char *end = p + uri->len;
    // Declared ahead of the jumps because C++ does not let a goto pass over the initialization of
    // a variable that is still in scope at the label.
    bool quoted;

    if (uri->len == 0 || p[0] == '?') {
        goto unsafe;
    }

    // The arguments are split off first, so that a ".." right before the
    // "?" ends its segment as it will once the URI is used.
    if (u_char *q = zlv_strlchr(p, end, '?')) {
        args->len = end - (q + 1);
        args->data = q + 1;
        uri->len = q - p;
        end = q;
    }

    if (uri_has_unsafe_part(p, end)) {
        goto unsafe;
    }

    quoted = zlv_strlchr(p, end, '%') != nullptr;

    if (quoted) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "escaped URI: \"%V\"", uri);

        // The decoded text goes into pool memory, so the caller's bytes stay as they were for the
        // log message. Decoding does not lengthen the text, so the original length is enough.
        u_char *dst = (u_char *) zlv_pnalloc(r->pool, uri->len ? uri->len : 1);
        if (dst == nullptr) {
            return ZLV_ERROR;
        }

        u_char *d = dst;
        u_char *s = uri->data;
        // The call moves d forward as it writes, which is how the decoded length is obtained
        // below.
        zlv_unescape_uri(&d, &s, uri->len, 0);

        uri->len = d - dst;
        uri->data = dst;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "unescaped URI: \"%V\"", uri);

        // Escapes may hide ".." segments and NUL bytes; the decoded URI is
        // what will be served.
        if (uri_has_unsafe_part(uri->data, uri->data + uri->len)) {
            goto unsafe;
        }
    }

    return ZLV_OK;

unsafe:

    // The URI as given: the decoded form may hold bytes unfit for a log line.
    if (flags & ZLV_HTTP_LOG_UNSAFE) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "unsafe URI \"%V\" was detected", &original);
    }

    return ZLV_ERROR;
}

// Looks through a list of header lines for an item, comparing names without regard to case. With a
// value pointer it wants "name=value": in "a=1; sid=42" the name "sid" yields "42". With a null
// pointer it wants a bare item that ends at a comma or at the end of the line. The value points
// into the header's own bytes and is not copied, and the first match wins.
zlv_http_header_elt_t *
zlv_http_parse_multi_header_lines(zlv_http_request_t *r, zlv_http_header_elt_t *headers,
                                  zlv_str_t *name, zlv_str_t *value)
{
    for (zlv_http_header_elt_t *h = headers; h; h = h->next) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "parse header: \"%V: %V\"",
                      &h->key, &h->value);

        if (name->len > h->value.len) {
            continue;
        }

        u_char *start = h->value.data;
        u_char *end = start + h->value.len;

        while (start < end) {
            // The remaining length is checked before the comparison, which has no end test of its
            // own. A longer name such as "sid2" also matches this far, but the byte after it is
            // not "=", so the search moves on.
            if ((size_t) (end - start) >= name->len && caseeq(start, name->data, name->len)) {
                u_char *q = start + name->len;

                while (q < end && *q == ' ') {
                    q++;
                }

                if (value == nullptr) {
                    // A bare item followed by a semicolon does not count, so looking for "gzip" in
                    // "gzip;q=0" finds nothing.
                    if (q == end || *q == ',') {
                        return h;
                    }

                } else if (q < end && *q == '=') {
                    q++;
                    while (q < end && *q == ' ') {
                        q++;
                    }

                    u_char *last = q;
                    // A value ends at a semicolon but not at a comma: in "a=1, b=2" the value of
                    // "a" is "1, b=2".
                    while (last < end && *last != ';') {
                        last++;
                    }

                    value->len = last - q;
                    value->data = q;
                    return h;
                }
            }

            // On to the next item.
            while (start < end) {
                u_char ch = *start++;
                // Both separators are accepted between items, and the spaces after them are
                // skipped so that the next comparison starts on a name.
                if (ch == ';' || ch == ',') {
                    break;
                }
            }
            while (start < end && *start == ' ') {
                start++;
            }
        }
    }

    return nullptr;
}

// Examines just the first pair of each line, because what follows the first semicolon of a
// Set-Cookie line is an attribute. Looking for "path" thus does not find the attribute in "a=1;
// Path=/".
zlv_http_header_elt_t *
zlv_http_parse_set_cookie_lines(zlv_http_request_t *r, zlv_http_header_elt_t *headers,
                                zlv_str_t *name, zlv_str_t *value)
{
    for (zlv_http_header_elt_t *h = headers; h; h = h->next) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "parse header: \"%V: %V\"",
                      &h->key, &h->value);

        // A length equal to the name's is also passed over, as at least an "=" has to follow. This
        // also keeps the comparison within the value.
        if (name->len >= h->value.len || !caseeq(h->value.data, name->data, name->len)) {
            continue;
        }

        u_char *start = h->value.data + name->len;
        u_char *end = h->value.data + h->value.len;

        while (start < end && *start == ' ') {
            start++;
        }

        // "namex=..." is another cookie, not this one.
        if (start == end || *start != '=') {
            continue;
        }

        start++;
        while (start < end && *start == ' ') {
            start++;
        }

        u_char *last = start;
        while (last < end && *last != ';') {
            last++;
        }

        // For "sid=" the length is 0 and the header is still returned, so an empty cookie differs
        // from a missing one, which gives null.
        value->len = last - start;
        value->data = start;
        return h;
    }

    return nullptr;
}

// Tries each position of the arguments and keeps those where a whole name stands. With
// "xid=1&id=2" and the name "id", the match inside "xid" is dropped and the second one gives "2".
// The value is the raw text inside r->args, with its escapes still in place. ZLV_DECLINED means
// that no such argument exists, and an argument without "=" counts as missing.
zlv_int_t
zlv_http_arg(zlv_http_request_t *r, u_char *name, size_t len, zlv_str_t *value)
{
    if (r->args.len == 0) {
        return ZLV_DECLINED;
    }

    u_char *first = r->args.data;
    u_char *last = first + r->args.len;

    // A candidate needs room for the name and the "=" after it.
    for (u_char *p = first; (size_t) (last - p) > len; p++) {
        if (!caseeq(p, name, len)) {
            continue;
        }

        // Testing for the first position comes before p[-1] is read, which would otherwise lie in
        // front of the arguments. Reading p[len] is covered by the loop condition, which demands
        // more than len bytes.
        if ((p == first || p[-1] == '&') && p[len] == '=') {
            u_char *v = p + len + 1;
            u_char *e = zlv_strlchr(v, last, '&');

            value->data = v;
            value->len = (e ? e : last) - v;
            return ZLV_OK;
        }
    }

    return ZLV_DECLINED;
}

// Shortens uri in place and lets args point into the same memory, without checking or decoding
// anything. "/a?" gives empty arguments with a pointer that is not null, while "/a" gives a null
// one, so the two can be told apart.
void
zlv_http_split_args(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args)
{
    u_char *p = uri->data;
    u_char *last = p + uri->len;

    u_char *q = zlv_strlchr(p, last, '?');

    if (q) {
        uri->len = q - p;
        args->data = q + 1;
        args->len = last - args->data;

    } else {
        args->len = 0;
        args->data = nullptr;
    }
}

// Chunked-body states.
enum {
    // The state is kept in the context between calls and starts from 0, so a zeroed context begins
    // at a chunk size.
    sw_ch_chunk_start = 0,
    sw_ch_chunk_size,
    sw_ch_chunk_extension,
    sw_ch_chunk_extension_almost_done,
    sw_ch_chunk_data,
    sw_ch_after_data,
    sw_ch_after_data_almost_done,
    sw_ch_last_chunk_extension,
    sw_ch_last_chunk_extension_almost_done,
    sw_ch_trailer,
    sw_ch_trailer_almost_done,
    sw_ch_trailer_header,
    sw_ch_trailer_header_almost_done
};

static_assert(sw_ch_chunk_data == 4 && sw_ch_trailer == 9 && sw_ch_trailer_header_almost_done == 12,
              "chunked state numbers");

// Consumes the framing and stops at data: ZLV_OK means b->pos is on the first data byte and
// ctx->size tells how many follow. The caller takes them, lowers ctx->size by that amount and
// calls again. For "5", line end, "hello", line end, "0" and two line ends, the first call stops
// at the "h" with size 5, and with size 0 the next one runs through to ZLV_DONE.
zlv_int_t
zlv_http_parse_chunked(zlv_http_request_t *r, zlv_buf_t *b, zlv_http_chunked_t *ctx)
{
    zlv_log_t *log = r->connection->log;
    zlv_uint_t state = ctx->state;
    zlv_int_t rc;
    u_char *pos;

    assert(b->pos <= b->last);
    assert(ctx->size >= 0);

    // The caller has taken all the data of the chunk, so its line end comes next. Without this
    // step the parser would report another run of data with nothing in it.
    if (state == sw_ch_chunk_data && ctx->size == 0) {
        state = sw_ch_after_data;
    }

    // This stands if the buffer ends first, even right after the line of the chunk size. The state
    // is then already sw_ch_chunk_data, and the next call with bytes returns ZLV_OK at once.
    rc = ZLV_AGAIN;

    for (pos = b->pos; pos < b->last; pos++) {
        u_char ch = *pos;
        int h;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http chunked byte: %02Xd s:%d", (int) ch,
                      (int) state);

        switch (state) {

        case sw_ch_chunk_start:
            h = hex_value(ch);
            // A chunk must begin with a digit, so an empty size line is an error rather than a
            // size of 0.
            if (h < 0) {
                goto invalid;
            }
            ctx->size = h;
            state = sw_ch_chunk_size;
            break;

        case sw_ch_chunk_size:
            h = hex_value(ch);
            if (h >= 0) {
                // Refused before the shift, so the size always fits an offset.
                if (ctx->size > zlv_max_off / 16) {
                    goto invalid;
                }
                // "1a" gives 1 and then 1 * 16 + 10 = 26. At the limit the largest result is
                // exactly INT64_MAX, because the quotient times 16 leaves room for a last digit of
                // 15.
                ctx->size = ctx->size * 16 + h;
                break;
            }

            // A size of 0, also written "000", marks the last chunk. It needs its own states,
            // since trailers and an empty line follow it instead of data.
            if (ctx->size == 0) {
                switch (ch) {
                case CR:
                    state = sw_ch_last_chunk_extension_almost_done;
                    break;
                case LF:
                    state = sw_ch_trailer;
                    break;
                case ';':
                case ' ':
                case '\t':
                    state = sw_ch_last_chunk_extension;
                    break;
                default:
                    goto invalid;
                }
                break;
            }

            switch (ch) {
            case CR:
                state = sw_ch_chunk_extension_almost_done;
                break;
            case LF:
                state = sw_ch_chunk_data;
                break;
            case ';':
            case ' ':
            case '\t':
                state = sw_ch_chunk_extension;
                break;
            default:
                goto invalid;
            }
            break;

        case sw_ch_chunk_extension:
            switch (ch) {
            case CR:
                state = sw_ch_chunk_extension_almost_done;
                break;
            case LF:
                state = sw_ch_chunk_data;
                break;
            default:
                // Extension and trailer bytes add up in one count that runs on across calls and
                // chunks. It is only added to here and not compared with any limit.
                ctx->count++;
                break;
            }
            break;

        case sw_ch_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_ch_chunk_data;
            break;

        case sw_ch_chunk_data:
            // The loop is left without stepping past this byte, as it belongs to the data and not
            // to the framing.
            rc = ZLV_OK;
            goto data;

        case sw_ch_after_data:
            // The line end after the data is required. If another byte is found there, the size
            // did not match the data and the body can not be followed any further.
            switch (ch) {
            case CR:
                state = sw_ch_after_data_almost_done;
                break;
            case LF:
                state = sw_ch_chunk_start;
                break;
            default:
                goto invalid;
            }
            break;

        case sw_ch_after_data_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_ch_chunk_start;
            break;

        case sw_ch_last_chunk_extension:
            switch (ch) {
            case CR:
                state = sw_ch_last_chunk_extension_almost_done;
                break;
            case LF:
                state = sw_ch_trailer;
                break;
            default:
                ctx->count++;
                break;
            }
            break;

        case sw_ch_last_chunk_extension_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_ch_trailer;
            break;

        case sw_ch_trailer:
            switch (ch) {
            case CR:
                state = sw_ch_trailer_almost_done;
                break;
            case LF:
                goto last;
            default:
                ctx->count++;
                // Trailer lines are passed over up to their line end and not stored. Back in
                // sw_ch_trailer, an empty line ends the body and any other byte begins another
                // trailer.
                state = sw_ch_trailer_header;
                break;
            }
            break;

        case sw_ch_trailer_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            goto last;

        case sw_ch_trailer_header:
            switch (ch) {
            case CR:
                state = sw_ch_trailer_header_almost_done;
                break;
            case LF:
                state = sw_ch_trailer;
                break;
            default:
                ctx->count++;
                break;
            }
            break;

        case sw_ch_trailer_header_almost_done:
            if (ch != LF) {
                goto invalid;
            }
            state = sw_ch_trailer;
            break;

        default:
            assert(0 && "chunked state");
            goto invalid;
        }
    }

data:

    // Both ways of stopping, out of bytes and at data, come through here, so the state is saved
    // and the length worked out the same way for each.
    ctx->state = state;
    b->pos = pos;

    // Room for the framing that must still follow, so length can not wrap.
    if (ctx->size > zlv_max_off - 5) {
        goto invalid;
    }

    // The length is the least number of bytes that can still complete the body, with bare LFs and
    // no further data chunk. With a size of 5 just read, that is one LF, 5 data bytes, another LF
    // and the 3 bytes of the last chunk, which makes 10. A reader may wait for that many bytes
    // without waiting beyond the end of the body.
    switch (state) {
    case sw_ch_chunk_start:
        ctx->length = 3; // "0" LF LF
        break;
    case sw_ch_chunk_size:
        ctx->length = ctx->size ? ctx->size + 5 // LF "data" LF "0" LF LF
                                : 2;            // LF LF
        break;
    case sw_ch_chunk_extension:
    case sw_ch_chunk_extension_almost_done:
        ctx->length = ctx->size + 5;
        break;
    case sw_ch_chunk_data:
        ctx->length = ctx->size + 4; // data LF "0" LF LF
        break;
    case sw_ch_after_data:
    case sw_ch_after_data_almost_done:
        ctx->length = 4; // LF "0" LF LF
        break;
    case sw_ch_last_chunk_extension:
    case sw_ch_last_chunk_extension_almost_done:
        ctx->length = 2;
        break;
    case sw_ch_trailer:
    case sw_ch_trailer_almost_done:
        ctx->length = 1;
        break;
    case sw_ch_trailer_header:
    case sw_ch_trailer_header_almost_done:
        ctx->length = 2;
        break;
    }

    return rc;

last:

    // The context is ready for another body, and the position is moved past the final LF, so
    // whatever follows in the buffer is left for the next message.
    ctx->state = sw_ch_chunk_start;
    b->pos = pos + 1;
    return ZLV_DONE;

invalid:

    b->pos = pos;
    // The state is reset, also after the size check above has just saved another one, so a failed
    // body can not be resumed where it broke off.
    ctx->state = sw_ch_chunk_start;
    return ZLV_ERROR;
}
