// zlv_mail_parse.cpp -- the POP3, IMAP and SMTP command-line parsers and
// the classification of the AUTH and AUTHENTICATE mechanism word.
//
// Each parser resumes at the session's buffer pos in the state it saved,
// reads up to last, and records the command word, its code, the IMAP tag
// and the arguments as slices of the buffer; nothing is copied (the IMAP
// parser removes backslash escapes in place).
//
// What is subtle:
// - After AUTH (AUTHENTICATE) the parser stays in its argument state, so
//   the next line, a SASL response, is one or more arguments without a
//   command word.
// - An invalid line is skipped up to its LF, across calls; only then is
//   the invalid result returned, so the reply comes once per line.
// - An IMAP literal must fit in the input buffer: a longer one can never
//   arrive whole, and one of length 0 carries nothing, so both are
//   refused when announced.
// - An argument that a line end closes inside quotes also ends the quoted
//   string, so that the next line does not start inside one.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// The states of the POP3 and SMTP line parser.
enum {
    // Must stay 0, as imap_start must: zlv_mail_skip_invalid resets either parser by storing 0 in
    // the state.
    line_start = 0,
    line_command,
    line_invalid,
    line_spaces_before_argument,
    line_argument,
    line_almost_done
};

enum {
    imap_start = 0,
    imap_tag,
    imap_invalid,
    imap_spaces_before_command,
    imap_command,
    imap_spaces_before_argument,
    imap_argument,
    imap_backslash,
    imap_literal,
    imap_no_sync_literal_argument,
    imap_start_literal_argument,
    imap_literal_argument,
    imap_end_literal_argument,
    imap_almost_done
};

inline bool
zlv_mail_letter(u_char ch)
{
    // Setting bit 0x20 folds A to Z onto a to z and brings no other byte into the range: '@'
    // (0x40) becomes 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above 'z'.
    u_char c = (u_char) (ch | 0x20);
    return c >= 'a' && c <= 'z';
}

// Whether the n bytes at p spell `word` (upper case) in any letter case.
bool
zlv_mail_word(const u_char *p, size_t n, const char *word)
{
    for (size_t i = 0; i < n; i++) {
        u_char ch = p[i];

        if (ch >= 'a' && ch <= 'z') {
            ch = (u_char) (ch - 'a' + 'A');
        }

        // The null test comes first, so an input longer than the word stops at the word's end and
        // nothing past it is read.
        if (word[i] == '\0' || ch != (u_char) word[i]) {
            return false;
        }
    }

    // Rejects an input that is merely the start of the word: "LOG" agrees with "LOGIN" on 3 bytes,
    // but word[3] is 'I'.
    return word[n] == '\0';
}

// A table entry. A null word ends the table, and no entry may carry command 0, since the lookup
// returns 0 for an unknown word.
struct zlv_mail_word_t {
    const char *word;
    zlv_uint_t command;
};

// The command of the n-byte word at p in the table, or 0.
zlv_uint_t
zlv_mail_command(const zlv_mail_word_t *table, const u_char *p, size_t n)
{
    for (; table->word; table++) {
        if (zlv_mail_word(p, n, table->word)) {
            return table->command;
        }
    }

    return 0;
}

const zlv_mail_word_t zlv_mail_pop3_words[] = {
    {"USER", ZLV_POP3_USER}, {"PASS", ZLV_POP3_PASS}, {"CAPA", ZLV_POP3_CAPA},
    {"QUIT", ZLV_POP3_QUIT}, {"NOOP", ZLV_POP3_NOOP}, {"STLS", ZLV_POP3_STLS},
    {"APOP", ZLV_POP3_APOP}, {"AUTH", ZLV_POP3_AUTH}, {nullptr, 0}};

const zlv_mail_word_t zlv_mail_imap_words[] = {{"NOOP", ZLV_IMAP_NOOP},
                                               {"LOGIN", ZLV_IMAP_LOGIN},
                                               {"LOGOUT", ZLV_IMAP_LOGOUT},
                                               {"STARTTLS", ZLV_IMAP_STARTTLS},
                                               {"CAPABILITY", ZLV_IMAP_CAPABILITY},
                                               {"AUTHENTICATE", ZLV_IMAP_AUTHENTICATE},
                                               {nullptr, 0}};

const zlv_mail_word_t zlv_mail_smtp_words[] = {{"HELO", ZLV_SMTP_HELO},
                                               {"EHLO", ZLV_SMTP_EHLO},
                                               {"AUTH", ZLV_SMTP_AUTH},
                                               {"QUIT", ZLV_SMTP_QUIT},
                                               {"NOOP", ZLV_SMTP_NOOP},
                                               {"MAIL", ZLV_SMTP_MAIL},
                                               {"RSET", ZLV_SMTP_RSET},
                                               {"RCPT", ZLV_SMTP_RCPT},
                                               {"VRFY", ZLV_SMTP_VRFY},
                                               {"EXPN", ZLV_SMTP_EXPN},
                                               {"HELP", ZLV_SMTP_HELP},
                                               {"STARTTLS", ZLV_SMTP_STARTTLS},
                                               {nullptr, 0}};

// Appends the argument that ends before p. ZLV_OK or ZLV_ERROR.
zlv_int_t
zlv_mail_end_argument(zlv_mail_session_t *s, u_char *p)
{
    auto *arg = (zlv_str_t *) zlv_array_push(&s->args);
    if (arg == nullptr) {
        return ZLV_ERROR;
    }

    // An empty quoted string gives an argument of length 0. The slice points into the session's
    // buffer and holds good only while those bytes stay in place.
    arg->len = (size_t) (p - s->arg_start);
    arg->data = s->arg_start;
    s->arg_start = nullptr;

    return ZLV_OK;
}

// Skips the rest of an invalid line: the invalid result once its LF is
// seen, else ZLV_AGAIN with everything consumed.
zlv_int_t
zlv_mail_skip_invalid(zlv_mail_session_t *s, u_char *p, zlv_uint_t invalid_state)
{
    // Stored before the scan, so that running out of input leaves the session skipping. The scan
    // starts at the offending byte itself: for "FOO" followed by LF that byte is the LF, and the
    // next line must not be swallowed too.
    s->state = invalid_state;
    s->arg_start = nullptr;

    for (; p < s->buffer->last; p++) {
        if (*p == LF) {
            s->state = 0;
            s->buffer->pos = p + 1;
            return ZLV_MAIL_INVALID_COMMAND;
        }
    }

    s->buffer->pos = p;

    return ZLV_AGAIN;
}

} // namespace

namespace {

// What tells the POP3 and SMTP line parsers apart.
struct zlv_mail_line_syntax_t {
    const char *name; // for the debug line
    const zlv_mail_word_t *words;
    zlv_uint_t auth; // the command after which a SASL response follows
    zlv_uint_t max_args;
    bool smtp; // SMTP: any first byte but a blank, words of 4 or 8
};

const zlv_mail_line_syntax_t zlv_mail_pop3_syntax = {"pop3", zlv_mail_pop3_words, ZLV_POP3_AUTH,
                                                     ZLV_MAIL_POP3_MAX_ARGS, false};

const zlv_mail_line_syntax_t zlv_mail_smtp_syntax = {"smtp", zlv_mail_smtp_words, ZLV_SMTP_AUTH,
                                                     ZLV_MAIL_SMTP_MAX_ARGS, true};

// The POP3 and SMTP command line: a word, then arguments split at spaces
// (POP3 USER and PASS keep theirs).
zlv_int_t
zlv_mail_line_parse(zlv_mail_session_t *s, const zlv_mail_line_syntax_t *syn)
{
    zlv_uint_t state = s->state;
    u_char *p;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0, "%s parse: %d", syn->name,
                  (int) state);

    for (p = s->buffer->pos; p < s->buffer->last; p++) {
        u_char ch = *p;

        switch (state) {

        case line_start:
            s->cmd_start = p;

            // The SMTP test refuses bytes 10 to 32, with CR, LF and space among them; any other
            // non-letter is caught later, when the table lookup fails. An empty line therefore
            // ends as invalid, in both protocols.
            if (syn->smtp ? (ch >= 10 && ch <= 32) : !zlv_mail_letter(ch)) {
                goto invalid;
            }

            state = line_command;
            break;

        case line_command:
            if (zlv_mail_letter(ch)) {
                break;
            }

            if (ch == ' ' || ch == CR || ch == LF) {
                size_t n = (size_t) (p - s->cmd_start);
                // The POP3 table has words of 4 letters and the SMTP table words of 4 or 8, so
                // other lengths skip the lookup. A new word of a different length must be allowed
                // here as well as added to its table.
                bool length_ok = syn->smtp ? (n == 4 || n == 8) : n == 4;

                s->command = length_ok ? zlv_mail_command(syn->words, s->cmd_start, n) : 0;

                if (s->command == 0) {
                    goto invalid;
                }

                s->cmd.data = s->cmd_start;
                s->cmd.len = n;

                if (ch == CR) {
                    state = line_almost_done;
                } else if (ch == ' ') {
                    state = line_spaces_before_argument;
                } else {
                    goto done;
                }

                break;
            }

            goto invalid;

        case line_spaces_before_argument:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = line_almost_done;
                break;
            case LF:
                goto done;
            default:
                if (s->args.nelts < syn->max_args) {
                    state = line_argument;
                    s->arg_start = p;
                    break;
                }
                goto invalid;
            }
            break;

        case line_argument:
            // The argument of these two runs to the line end: "PASS a b" gives one argument of 3
            // bytes. Blanks before it were already skipped, but a trailing one is kept.
            if (ch == ' ' && !syn->smtp
                && (s->command == ZLV_POP3_USER || s->command == ZLV_POP3_PASS)) {
                // User names and passwords may hold spaces.
                break;
            }

            if (ch == ' ' || ch == CR || ch == LF) {
                if (zlv_mail_end_argument(s, p) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                if (ch == ' ') {
                    state = line_spaces_before_argument;
                } else if (ch == CR) {
                    state = line_almost_done;
                } else {
                    goto done;
                }
            }
            break;

        case line_almost_done:
            if (ch == LF) {
                goto done;
            }
            goto invalid;

        case line_invalid:
            goto invalid;
        }
    }

    // Input ran out in the middle of a line. cmd_start and arg_start may point into the buffer, so
    // the caller must append to it and not move its bytes before the next call.
    s->buffer->pos = p;
    s->state = state;

    return ZLV_AGAIN;

done:

    // The jump left the loop before its increment, so p is still on the LF. Bytes after it stay
    // unread, which lets pipelined commands come out one per call.
    s->buffer->pos = p + 1;
    // line_argument does not set arg_start, and ending an argument clears it, so it must point at
    // the response before the next call. s->command keeps its value, so further lines of the
    // exchange end in this state too.
    s->state = (s->command != syn->auth) ? line_start : line_argument;

    return ZLV_OK;

invalid:

    return zlv_mail_skip_invalid(s, p, line_invalid);
}

} // namespace

zlv_int_t
zlv_mail_pop3_parse_command(zlv_mail_session_t *s)
{
    return zlv_mail_line_parse(s, &zlv_mail_pop3_syntax);
}

zlv_int_t
zlv_mail_smtp_parse_command(zlv_mail_session_t *s)
{
    return zlv_mail_line_parse(s, &zlv_mail_smtp_syntax);
}

// Reads a tag, a command word and arguments that may be plain, quoted or literal. Besides the
// results of the line parser it can return ZLV_MAIL_IMAP_CONTINUE in the middle of a command, when
// the client waits for leave to send a literal; the next call then picks up inside that literal.
zlv_int_t
zlv_mail_imap_parse_command(zlv_mail_session_t *s)
{
    zlv_uint_t state = s->state;
    u_char *p;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0, "imap parse: %d", (int) state);

    for (p = s->buffer->pos; p < s->buffer->last; p++) {
        u_char ch = *p;

        switch (state) {

        case imap_start:
            s->tag_start = p;
            state = imap_tag;
            [[fallthrough]];

        case imap_tag:
            switch (ch) {
            case ' ':
                // The extra 1 takes in the space, so a reply can be put right after the tag: "a1 "
                // counts as 3 bytes.
                s->tag.len = (size_t) (p - s->tag_start + 1);
                s->tag.data = s->tag_start;
                state = imap_spaces_before_command;
                break;
            case CR:
            case LF:
                goto invalid;
            default:
                // The offset may be 31 at most, which allows a tag of 32 characters; a 33rd makes
                // the line invalid.
                if ((zlv_mail_letter(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.'
                     || ch == '_')
                    && p - s->tag_start <= 31)
                {
                    break;
                }
                goto invalid;
            }
            break;

        case imap_spaces_before_command:
            switch (ch) {
            case ' ':
                break;
            case CR:
            case LF:
                goto invalid;
            default:
                s->cmd_start = p;
                state = imap_command;
                break;
            }
            break;

        case imap_command:
            if (zlv_mail_letter(ch)) {
                break;
            }

            if (ch == ' ' || ch == CR || ch == LF) {
                size_t n = (size_t) (p - s->cmd_start);

                s->command = zlv_mail_command(zlv_mail_imap_words, s->cmd_start, n);

                if (s->command == 0) {
                    goto invalid;
                }

                s->cmd.data = s->cmd_start;
                s->cmd.len = n;

                if (ch == CR) {
                    state = imap_almost_done;
                } else if (ch == ' ') {
                    state = imap_spaces_before_argument;
                } else {
                    goto done;
                }

                break;
            }

            goto invalid;

        case imap_spaces_before_argument:
            switch (ch) {
            case ' ':
                break;
            case CR:
                state = imap_almost_done;
                break;
            case LF:
                goto done;
            case '"':
                if (s->args.nelts < ZLV_MAIL_IMAP_MAX_ARGS) {
                    s->quoted = 1;
                    s->arg_start = p + 1;
                    state = imap_argument;
                    break;
                }
                goto invalid;
            case '{':
                if (s->args.nelts < ZLV_MAIL_IMAP_MAX_ARGS) {
                    // literal_len is not cleared here because it is already 0: a finished literal
                    // has counted it down, and an invalid line resets it.
                    state = imap_literal;
                    break;
                }
                goto invalid;
            default:
                if (s->args.nelts < ZLV_MAIL_IMAP_MAX_ARGS) {
                    s->arg_start = p;
                    state = imap_argument;
                    break;
                }
                goto invalid;
            }
            break;

        case imap_argument:
            if (ch == ' ' && s->quoted) {
                break;
            }

            // Outside quotes a backslash is an ordinary byte. Inside them the detour through
            // imap_backslash steps over the next byte, so an escaped quote does not close the
            // string.
            if (ch == '\\') {
                if (s->quoted) {
                    s->backslash = 1;
                    state = imap_backslash;
                }
                break;
            }

            if (ch == '"' && !s->quoted) {
                break;
            }

            if (ch == '"' || ch == ' ' || ch == CR || ch == LF) {
                s->quoted = 0;

                if (s->backslash) {
                    // Drop each escaping backslash, keep what it escaped.
                    u_char *src = s->arg_start;
                    // Works in place, since dst cannot get ahead of src: the 4 bytes a\"b become
                    // the 3 bytes a"b, and the argument ends at dst. The byte after a backslash is
                    // copied without a look at it, so a doubled backslash leaves one.
                    // imap_backslash has already taken in a byte after each escaping backslash, so
                    // src does not run past p.
                    u_char *dst = s->arg_start;

                    while (src < p) {
                        if (*src == '\\') {
                            src++;
                        }
                        *dst++ = *src++;
                    }

                    if (zlv_mail_end_argument(s, dst) != ZLV_OK) {
                        return ZLV_ERROR;
                    }

                    s->backslash = 0;

                } else if (zlv_mail_end_argument(s, p) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                if (ch == CR) {
                    state = imap_almost_done;
                } else if (ch == LF) {
                    goto done;
                } else {
                    state = imap_spaces_before_argument;
                }
            }
            break;

        case imap_backslash:
            if (ch == CR || ch == LF) {
                goto invalid;
            }
            state = imap_argument;
            break;

        case imap_literal:
            if (ch >= '0' && ch <= '9') {
                s->literal_len = s->literal_len * 10 + (ch - '0');

                // Tested after each digit, which also keeps the number from overflowing. With a
                // buffer of 4096 bytes, 5000 passes at 5, 50 and 500 and is refused at the fourth
                // digit.
                if (s->literal_len > (zlv_uint_t) (s->buffer->end - s->buffer->start)) {
                    goto invalid;
                }
                break;
            }

            // Catches both {} and {0}, which leave the same 0. imap_literal_argument relies on a
            // length of at least 1, because it takes a byte before it can stop.
            if ((ch == '}' || ch == '+') && s->literal_len == 0) {
                goto invalid;
            }

            if (ch == '}') {
                state = imap_start_literal_argument;
                break;
            }

            if (ch == '+') {
                state = imap_no_sync_literal_argument;
                break;
            }

            goto invalid;

        case imap_no_sync_literal_argument:
            if (ch == '}') {
                s->no_sync_literal = 1;
                state = imap_start_literal_argument;
                break;
            }
            goto invalid;

        case imap_start_literal_argument:
            switch (ch) {
            case CR:
                break;
            case LF:
                // Stored here because the return below passes by the code that normally saves pos
                // and state. The literal starts right after this LF, so its first byte must land
                // at that place in the buffer.
                s->buffer->pos = p + 1;
                s->arg_start = p + 1;

                // A synchronising client waits for a go-ahead, so the loop must stop here.
                // Otherwise the literal follows unasked, and parsing goes on in the same call.
                if (!s->no_sync_literal) {
                    s->state = imap_literal_argument;
                    return ZLV_MAIL_IMAP_CONTINUE;
                }

                state = imap_literal_argument;
                s->no_sync_literal = 0;
                break;
            default:
                goto invalid;
            }
            break;

        case imap_literal_argument:
            // Counts down the bytes, line ends included, since they are data inside a literal.
            // With length 3 the first two bytes leave 2 and 1; the third leaves 0 and is itself
            // part of the argument, hence p + 1 below.
            if (s->literal_len && --s->literal_len) {
                break;
            }

            if (zlv_mail_end_argument(s, p + 1) != ZLV_OK) {
                return ZLV_ERROR;
            }

            state = imap_end_literal_argument;
            break;

        case imap_end_literal_argument:
            switch (ch) {
            case '{':
                if (s->args.nelts < ZLV_MAIL_IMAP_MAX_ARGS) {
                    state = imap_literal;
                    break;
                }
                goto invalid;
            case CR:
                state = imap_almost_done;
                break;
            case LF:
                goto done;
            default:
                state = imap_spaces_before_argument;
                break;
            }
            break;

        case imap_almost_done:
            if (ch == LF) {
                goto done;
            }
            goto invalid;

        case imap_invalid:
            goto invalid;
        }
    }

    s->buffer->pos = p;
    s->state = state;

    return ZLV_AGAIN;

done:

    s->buffer->pos = p + 1;
    // As in the line parser, arg_start must be set before the next call. quoted is 0 by now, so
    // the response is read as a plain argument.
    s->state = (s->command != ZLV_IMAP_AUTHENTICATE) ? imap_start : imap_argument;

    return ZLV_OK;

invalid:

    // The line may have been dropped inside a quoted string or a literal's length. Left over, a
    // literal_len of 50 would turn the next {3} into 503.
    s->quoted = 0;
    s->backslash = 0;
    s->no_sync_literal = 0;
    s->literal_len = 0;

    {
        zlv_int_t rc = zlv_mail_skip_invalid(s, p, imap_invalid);

        // A client that announced a non-synchronising literal sends it
        // unasked: its bytes would be read as commands.
        if (rc == ZLV_MAIL_INVALID_COMMAND) {
            u_char *lf = s->buffer->pos - 1;

            // Keeps q[-1] inside the buffer. For {9+} with CR and LF at the buffer's start, the LF
            // is at offset 5, q ends at 3 on the brace, and q[-1] is the plus at 2.
            if (lf - s->buffer->start > 4) {
                u_char *q = lf - 1;

                if (*q == CR) {
                    q--;
                }

                if (q[0] == '}' && q[-1] == '+') {
                    s->quit = 1;
                }
            }
        }

        return rc;
    }
}

zlv_int_t
zlv_mail_auth_parse(zlv_mail_session_t *s, zlv_connection_t *c)
{
    // Checked before the mechanism is looked at, so while zlv_mail_starttls_only holds, each
    // mechanism gets the same answer. The test for no arguments is what allows arg[0] to be read
    // below.
    if (zlv_mail_starttls_only(s, c) || s->args.nelts == 0) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    auto *arg = (zlv_str_t *) s->args.elts;
    zlv_uint_t n = s->args.nelts;

    // LOGIN has two results because a second argument already carries the user name, so the
    // exchange can start one step further on.
    if (zlv_mail_word(arg[0].data, arg[0].len, "LOGIN")) {
        if (n == 1) {
            return ZLV_MAIL_AUTH_LOGIN;
        }
        if (n == 2) {
            return ZLV_MAIL_AUTH_LOGIN_USERNAME;
        }
        return ZLV_MAIL_INVALID_COMMAND;
    }

    if (zlv_mail_word(arg[0].data, arg[0].len, "PLAIN")) {
        // The second argument is the optional initial response. The result is the same with or
        // without it, so the caller has to look at the argument count.
        return n <= 2 ? ZLV_MAIL_AUTH_PLAIN : ZLV_MAIL_INVALID_COMMAND;
    }

    if (zlv_mail_word(arg[0].data, arg[0].len, "XOAUTH2")) {
        return n <= 2 ? ZLV_MAIL_AUTH_XOAUTH2 : ZLV_MAIL_INVALID_COMMAND;
    }

    if (zlv_mail_word(arg[0].data, arg[0].len, "CRAM-MD5")) {
        // CRAM-MD5 begins with a challenge from the server, so the client has nothing to send
        // along with the mechanism and a second argument is refused.
        return n == 1 ? ZLV_MAIL_AUTH_CRAM_MD5 : ZLV_MAIL_INVALID_COMMAND;
    }

    if (zlv_mail_word(arg[0].data, arg[0].len, "EXTERNAL")) {
        return n <= 2 ? ZLV_MAIL_AUTH_EXTERNAL : ZLV_MAIL_INVALID_COMMAND;
    }

    if (zlv_mail_word(arg[0].data, arg[0].len, "OAUTHBEARER")) {
        return n <= 2 ? ZLV_MAIL_AUTH_OAUTHBEARER : ZLV_MAIL_INVALID_COMMAND;
    }

    return ZLV_MAIL_INVALID_COMMAND;
}
