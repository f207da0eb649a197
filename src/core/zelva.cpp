// zelva.cpp -- the program's entry point: the command line, the version,
// usage and build texts, then the start-up sequence.
//
// The options are parsed into a record on the stack without touching any
// global, so a bad command line prints exactly one message (the first fault,
// in argument order) and changes nothing. Only then are the texts printed and
// the record published for the start-up sequence (zlv_startup).
//
// The texts go to the standard error handle unchanged, every line ending in
// CR LF; option errors go through zlv_log_stderr, which adds "zelva: ".
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "event/zlv_ssl_version.h"

// CMake describes the build; a build without it still prints the lines.
#ifndef ZLV_COMPILER
#define ZLV_COMPILER "unknown compiler"
#endif
#ifndef ZLV_CONFIGURE
#define ZLV_CONFIGURE ""
#endif

static zlv_int_t zlv_get_options(int argc, char *const *argv, zlv_cmdline_t *opts);
static void zlv_show_version_info(const zlv_cmdline_t *opts);
static int zlv_startup(const zlv_cmdline_t *opts);

// clang-format off
static const char zlv_usage[] =
    "Usage: zelva [-?hvVtTq] [-s signal] [-p prefix]" CRLF
    "             [-e filename] [-c filename] [-g directives]" CRLF
    CRLF
    "Options:" CRLF
    "  -?,-h         : this help" CRLF
    "  -v            : show version and exit" CRLF
    "  -V            : show version and configure options then exit" CRLF
    "  -t            : test configuration and exit" CRLF
    "  -T            : test configuration, dump it and exit" CRLF
    "  -q            : suppress non-error messages during configuration testing" CRLF
    "  -s signal     : send signal to a master process: stop, quit, reopen, reload" CRLF
    "  -p prefix     : set prefix path (default: NONE)" CRLF
    "  -e filename   : set error log file (default: logs/error.log)" CRLF
    "  -c filename   : set configuration file (default: conf/zelva.conf)" CRLF
    "  -g directives : set global directives out of configuration file" CRLF
    CRLF;
// clang-format on

// The signals a running master understands (the names -s accepts).
static const char *const zlv_signal_names[] = { "stop", "quit", "reopen", "reload" };

int
main(int argc, char *const *argv)
{
    zlv_cmdline_t opts{};

    if (zlv_strerror_init() != ZLV_OK) {
        return 1;
    }

    if (zlv_get_options(argc, argv, &opts) != ZLV_OK) {
        return 1;
    }

    if (opts.show_version) {
        zlv_show_version_info(&opts);

        // -v -t prints the version and then goes on to test.
        if (!opts.test_config) {
            return 0;
        }
    }

    return zlv_startup(&opts);
}

// An option with a value takes the rest of its own argument, or the whole
// next argument when the rest is empty; nullptr when there is neither.
static u_char *
zlv_option_value(u_char **rest, int *i, int argc, char *const *argv)
{
    u_char *value;

    if (**rest) {
        value = *rest;
        *rest += zlv_strlen(*rest);    // the value ends this argument
        return value;
    }

    if (*i + 1 < argc) {
        return (u_char *) argv[++*i];
    }

    return nullptr;
}

static zlv_uint_t
zlv_signal_known(const char *name)
{
    for (const char *known : zlv_signal_names) {
        if (strcmp(name, known) == 0) {
            return 1;
        }
    }
    return 0;
}

// Fills `opts` from the arguments; ZLV_ERROR after printing the first fault.
static zlv_int_t
zlv_get_options(int argc, char *const *argv, zlv_cmdline_t *opts)
{
    for (int i = 1; i < argc; i++) {
        u_char *p = (u_char *) argv[i];

        if (*p++ != '-') {
            zlv_log_stderr(0, "invalid option: \"%s\"", argv[i]);
            return ZLV_ERROR;
        }

        // "-" alone has no letters and is ignored.
        while (*p) {
            u_char c = *p++;
            u_char *value;

            switch (c) {

            case '?':
            case 'h':
                opts->show_version = 1;
                opts->show_help = 1;
                break;

            case 'v':
                opts->show_version = 1;
                break;

            case 'V':
                opts->show_version = 1;
                opts->show_configure = 1;
                break;

            case 't':
                opts->test_config = 1;
                break;

            case 'T':
                opts->test_config = 1;
                opts->dump_config = 1;
                break;

            case 'q':
                opts->quiet_mode = 1;
                break;

            case 'p':
                value = zlv_option_value(&p, &i, argc, argv);
                if (value == nullptr) {
                    zlv_log_stderr(0, "option \"-p\" requires directory name");
                    return ZLV_ERROR;
                }
                opts->prefix = value;
                break;

            case 'e':
                value = zlv_option_value(&p, &i, argc, argv);
                if (value == nullptr) {
                    zlv_log_stderr(0, "option \"-e\" requires file name");
                    return ZLV_ERROR;
                }
                // The built-in log reads the empty name as the console.
                opts->error_log = zlv_strcmp(value, "stderr") == 0 ? (u_char *) "" : value;
                break;

            case 'c':
                value = zlv_option_value(&p, &i, argc, argv);
                if (value == nullptr) {
                    zlv_log_stderr(0, "option \"-c\" requires file name");
                    return ZLV_ERROR;
                }
                opts->conf_file = value;
                break;

            case 'g':
                value = zlv_option_value(&p, &i, argc, argv);
                if (value == nullptr) {
                    zlv_log_stderr(0, "option \"-g\" requires parameter");
                    return ZLV_ERROR;
                }
                opts->conf_params = value;
                break;

            case 's':
                value = zlv_option_value(&p, &i, argc, argv);
                if (value == nullptr) {
                    zlv_log_stderr(0, "option \"-s\" requires parameter");
                    return ZLV_ERROR;
                }
                if (!zlv_signal_known((char *) value)) {
                    zlv_log_stderr(0, "invalid option: \"-s %s\"", value);
                    return ZLV_ERROR;
                }
                opts->signal = (char *) value;
                break;

            default:
                zlv_log_stderr(0, "invalid option: \"%c\"", (int) c);
                return ZLV_ERROR;
            }
        }
    }

    return ZLV_OK;
}

static void
zlv_show_version_info(const zlv_cmdline_t *opts)
{
    zlv_write_stderr("zelva version: " ZELVA_VER_BUILD CRLF);

    if (opts->show_help) {
        zlv_write_stderr(zlv_usage);
    }

    if (opts->show_configure) {
        const char *built, *running;
        u_char buf[512];
        u_char *last = buf + sizeof(buf) - 2;    // room kept for CR LF

        zlv_write_stderr("built by " ZLV_COMPILER " " CRLF);

        zlv_ssl_version_texts(&built, &running);
        u_char *p = zlv_slprintf(buf, last, "built with %s", built);
        if (strcmp(built, running) != 0) {
            p = zlv_slprintf(p, last, " (running with %s)", running);
        }
        *p++ = CR;
        *p++ = LF;
        (void) zlv_write_console(zlv_stderr, buf, p - buf);

        zlv_write_stderr("TLS SNI support enabled" CRLF);
        zlv_write_stderr("configure arguments: " ZLV_CONFIGURE CRLF);
    }
}

// Publishes what the options asked for and runs the start-up sequence;
// returns the process exit code.
static int
zlv_startup(const zlv_cmdline_t *opts)
{
    zlv_cmdline = *opts;
    zlv_test_config = opts->test_config;
    zlv_dump_config = opts->dump_config;
    zlv_quiet_mode = opts->quiet_mode;

    if (opts->signal) {
        zlv_process = ZLV_PROCESS_SIGNALLER;
    }

    // The start-up sequence (time cache, built-in log, TLS library, first cycle) plugs in here.

    return 0;
}
