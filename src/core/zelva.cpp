// zelva.cpp -- the program's entry point: the command line, the version,
// usage and build texts, then the start-up sequence.
//
// The options are parsed into a record on the stack without touching any
// global, so a bad command line prints exactly one message (the first fault,
// in argument order) and changes nothing. Only then are the texts printed and
// the record published for the start-up sequence (zlv_startup).
//
// The texts go to the standard error handle unchanged, every line ending in
// the platform's line end (LF); option errors go through zlv_log_stderr, which adds "zelva: ".
//
// The start-up sequence then prepares the process-wide services, picks up
// sockets inherited through the ZELVA variable, builds the first cycle from
// a start-up cycle that carries the names (prefix, configuration file,
// error log, -g text), and ends in what the options asked for: a test
// report, a dump, a signal to a running master, or the process loop. Until
// the loop starts, messages of level warn or graver are also echoed to the
// console.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "core/zlv_connection.h"
#include "core/zlv_core_module.h"
#include "core/zlv_slab.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_ssl_version.h"
#include "os/zlv_os_init.h"
#include "os/zlv_process_cycle.h"
#include "os/winapi/zlv_w32_host.h"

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
static int zlv_start(const zlv_cmdline_t *opts);

// The command line as received, for the start-up sequence to keep.
static int zlv_cmdline_argc;
static char *const *zlv_cmdline_argv;

#define ZLV_CONF_PATH "conf/zelva.conf"

// clang-format off
static const char zlv_usage[] =
    "Usage: zelva [-?hvVtTq] [-s signal] [-p prefix]" ZLV_LINEFEED
    "             [-e filename] [-c filename] [-g directives]" ZLV_LINEFEED
    ZLV_LINEFEED
    "Options:" ZLV_LINEFEED
    "  -?,-h         : this help" ZLV_LINEFEED
    "  -v            : show version and exit" ZLV_LINEFEED
    "  -V            : show version and configure options then exit" ZLV_LINEFEED
    "  -t            : test configuration and exit" ZLV_LINEFEED
    "  -T            : test configuration, dump it and exit" ZLV_LINEFEED
    "  -q            : suppress non-error messages during configuration testing" ZLV_LINEFEED
    "  -s signal     : send signal to a master process: stop, quit, reopen, reload" ZLV_LINEFEED
    "  -p prefix     : set prefix path (default: NONE)" ZLV_LINEFEED
    "  -e filename   : set error log file (default: logs/error.log)" ZLV_LINEFEED
    "  -c filename   : set configuration file (default: conf/zelva.conf)" ZLV_LINEFEED
    "  -g directives : set global directives out of configuration file" ZLV_LINEFEED
    ZLV_LINEFEED;
// clang-format on

// The signals a running master understands (the names -s accepts).
static const char *const zlv_signal_names[] = {"stop", "quit", "reopen", "reload"};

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

    zlv_cmdline_argc = argc;
    zlv_cmdline_argv = argv;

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
        *rest += zlv_strlen(*rest); // the value ends this argument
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
    zlv_write_stderr("zelva version: " ZELVA_VER_BUILD ZLV_LINEFEED);

    if (opts->show_help) {
        zlv_write_stderr(zlv_usage);
    }

    if (opts->show_configure) {
        const char *built, *running;
        u_char buf[512];
        u_char *last = buf + sizeof(buf) - ZLV_LINEFEED_SIZE; // room kept for the line end

        zlv_write_stderr("built by " ZLV_COMPILER " " ZLV_LINEFEED);

        zlv_ssl_version_texts(&built, &running);
        u_char *p = zlv_slprintf(buf, last, "built with %s", built);
        if (strcmp(built, running) != 0) {
            p = zlv_slprintf(p, last, " (running with %s)", running);
        }
        zlv_linefeed(p);
        (void) zlv_write_console(zlv_stderr, buf, p - buf);

        zlv_write_stderr("TLS SNI support enabled" ZLV_LINEFEED);
        zlv_write_stderr("configure arguments: " ZLV_CONFIGURE ZLV_LINEFEED);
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

    return zlv_start(opts);
}

// Keeps the arguments and a heap copy of them (the process model starts
// workers with the same command line), and the environment block.
static zlv_int_t
zlv_save_argv(int argc, char *const *argv, zlv_log_t *log)
{
    zlv_os_argv = argv;
    zlv_argc = argc;

    zlv_argv = (char **) zlv_alloc((argc + 1) * sizeof(char *), log);
    if (zlv_argv == nullptr) {
        return ZLV_ERROR;
    }

    for (int i = 0; i < argc; i++) {
        size_t len = zlv_strlen(argv[i]) + 1;

        zlv_argv[i] = (char *) zlv_alloc(len, log);
        if (zlv_argv[i] == nullptr) {
            return ZLV_ERROR;
        }

        (void) zlv_cpystrn((u_char *) zlv_argv[i], (u_char *) argv[i], len);
    }

    zlv_argv[argc] = nullptr;

    zlv_os_environ = w32_environ();

    return ZLV_OK;
}

// The prefix, the configuration file with its directory as the
// configuration prefix, the error log name and the -g text, into the
// start-up cycle. ZLV_ERROR after the message.
static zlv_int_t
zlv_process_options(zlv_cycle_t *cycle, const zlv_cmdline_t *opts)
{
    if (opts->prefix) {
        u_char *p = opts->prefix;
        size_t len = zlv_strlen(p);

        if (len && !zlv_path_separator(p[len - 1])) {
            u_char *q = (u_char *) zlv_pnalloc(cycle->pool, len + 2);
            if (q == nullptr) {
                return ZLV_ERROR;
            }

            zlv_memcpy(q, p, len);
            q[len++] = '/';
            q[len] = '\0';
            p = q;
        }

        cycle->prefix.len = len;
        cycle->prefix.data = p;

    } else {
        // Room for the current directory in UTF-8, a slash and a zero.
        size_t size = ZLV_MAX_PATH + 2;

        u_char *p = (u_char *) zlv_pnalloc(cycle->pool, size);
        if (p == nullptr) {
            return ZLV_ERROR;
        }

        size_t len = zlv_getcwd(p, size - 1);
        if (len == 0) {
            zlv_log_stderr(zlv_errno, "[emerg]: " zlv_getcwd_n " failed");
            return ZLV_ERROR;
        }

        p[len++] = '/';
        p[len] = '\0';

        cycle->prefix.len = len;
        cycle->prefix.data = p;
    }

    cycle->conf_prefix = cycle->prefix;

    if (opts->conf_file) {
        cycle->conf_file.len = zlv_strlen(opts->conf_file);
        cycle->conf_file.data = opts->conf_file;

    } else {
        zlv_str_set(&cycle->conf_file, ZLV_CONF_PATH);
    }

    if (zlv_conf_full_name(cycle, &cycle->conf_file, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Included files are found from the configuration file's directory.
    for (u_char *p = cycle->conf_file.data + cycle->conf_file.len - 1; p > cycle->conf_file.data;
         p--) {
        if (zlv_path_separator(*p)) {
            cycle->conf_prefix.len = p - cycle->conf_file.data + 1;
            cycle->conf_prefix.data = cycle->conf_file.data;
            break;
        }
    }

    if (opts->error_log) {
        cycle->error_log.len = zlv_strlen(opts->error_log);
        cycle->error_log.data = opts->error_log;

    } else {
        zlv_str_set(&cycle->error_log, ZLV_ERROR_LOG_PATH);
    }

    if (opts->conf_params) {
        cycle->conf_param.len = zlv_strlen(opts->conf_params);
        cycle->conf_param.data = opts->conf_params;
    }

    return ZLV_OK;
}

// Listening records for the sockets named in ZELVA ("3:5;" is two
// sockets): each ":" or ";" ends a decimal socket number.
static zlv_int_t
zlv_add_inherited_sockets(zlv_cycle_t *cycle)
{
    u_char *inherited = (u_char *) getenv(ZELVA_VAR);

    if (inherited == nullptr) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "using inherited sockets from \"%s\"", inherited);

    if (zlv_array_init(&cycle->listening, cycle->pool, 10, sizeof(zlv_listening_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u_char *p, *v;

    for (p = inherited, v = p; *p; p++) {
        if (*p != ':' && *p != ';') {
            continue;
        }

        zlv_int_t s = zlv_atoi(v, p - v);

        if (s == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0,
                          "invalid socket number \"%s\" in " ZELVA_VAR
                          " environment variable, ignoring the rest of the variable",
                          v);
            break;
        }

        v = p + 1;

        auto *ls = (zlv_listening_t *) zlv_array_push(&cycle->listening);
        if (ls == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memzero(ls, sizeof(zlv_listening_t));

        ls->fd = (zlv_socket_t) s;
        ls->inherited = 1;
    }

    if (v != p) {
        zlv_log_error(
            ZLV_LOG_EMERG, cycle->log, 0,
            "invalid socket number \"%s\" in " ZELVA_VAR " environment variable, ignoring", v);
    }

    zlv_inherited = 1;

    return zlv_set_inherited_sockets(cycle);
}

// Writes all of it: a pipe may take a large dump in several pieces.
static void
zlv_write_all(zlv_fd_t fd, u_char *p, size_t len)
{
    while (len) {
        ssize_t n = zlv_write_fd(fd, p, len);
        if (n <= 0) {
            return;
        }
        p += n;
        len -= (size_t) n;
    }
}

// Writes the text of every configuration file read, in the order read.
static void
zlv_dump_configuration(zlv_cycle_t *cycle)
{
    auto *cd = (zlv_conf_dump_t *) cycle->config_dump.elts;

    for (zlv_uint_t i = 0; i < cycle->config_dump.nelts; i++) {
        zlv_write_all(zlv_stdout, (u_char *) "# configuration file ",
                      sizeof("# configuration file ") - 1);
        zlv_write_all(zlv_stdout, cd[i].name.data, cd[i].name.len);
        zlv_write_all(zlv_stdout, (u_char *) ":" ZLV_LINEFEED, sizeof(":" ZLV_LINEFEED) - 1);

        zlv_buf_t *b = cd[i].buffer;

        if (b && b->last > b->pos) {
            zlv_write_all(zlv_stdout, b->pos, b->last - b->pos);
        }

        zlv_write_all(zlv_stdout, (u_char *) ZLV_LINEFEED, ZLV_LINEFEED_SIZE);
    }
}

// The start-up sequence proper; returns the process exit code.
static int
zlv_start(const zlv_cmdline_t *opts)
{
    // Lives as long as the process: zlv_cycle points here until the first
    // configuration is built, and the inherited sockets hang on it.
    static zlv_cycle_t init_cycle;

    zlv_max_sockets = -1;

    zlv_time_init();
    zlv_regex_init();

    zlv_pid = zlv_getpid();
    zlv_parent = 0;

    zlv_log_t *log = zlv_log_init(opts->prefix, opts->error_log);
    if (log == nullptr) {
        return 1;
    }

    if (zlv_ssl_init(log) != ZLV_OK) {
        return 1;
    }

    init_cycle.log = log;
    zlv_cycle = &init_cycle;

    init_cycle.pool = zlv_create_pool(1024, log);
    if (init_cycle.pool == nullptr) {
        return 1;
    }

    if (zlv_save_argv(zlv_cmdline_argc, zlv_cmdline_argv, log) != ZLV_OK) {
        return 1;
    }

    if (zlv_process_options(&init_cycle, opts) != ZLV_OK) {
        return 1;
    }

    // A test reports its notices (inherited sockets, for one).
    if (zlv_test_config) {
        log->log_level = ZLV_LOG_INFO;
    }

    if (zlv_os_init(log) != ZLV_OK) {
        return 1;
    }

    if (zlv_crc32_table_init() != ZLV_OK) {
        return 1;
    }

    zlv_slab_sizes_init();

    if (zlv_add_inherited_sockets(&init_cycle) != ZLV_OK) {
        return 1;
    }

    if (zlv_preinit_modules() != ZLV_OK) {
        return 1;
    }

    zlv_cycle_t *cycle = zlv_init_cycle(&init_cycle);

    if (cycle == nullptr) {
        if (zlv_test_config) {
            zlv_log_stderr(0, "configuration file %s test failed", init_cycle.conf_file.data);
        }

        return 1;
    }

    // The start-up cycle's pool went with the build.
    zlv_cycle = cycle;

    if (zlv_test_config) {
        if (!zlv_quiet_mode) {
            zlv_log_stderr(0, "configuration file %s test is successful", cycle->conf_file.data);
        }

        if (zlv_dump_config) {
            zlv_dump_configuration(cycle);
        }

        return 0;
    }

    if (opts->signal) {
        return (int) zlv_signal_process(cycle, opts->signal);
    }

    zlv_os_status(cycle->log);

    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (ccf->master && zlv_process == ZLV_PROCESS_SINGLE) {
        zlv_process = ZLV_PROCESS_MASTER;
    }

    if (zlv_create_pidfile(&ccf->pid, cycle->log) != ZLV_OK) {
        return 1;
    }

    if (zlv_log_redirect_stderr(cycle) != ZLV_OK) {
        return 1;
    }

    if (log->file->fd != zlv_stderr) {
        if (zlv_close_file(log->file->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                          "CloseHandle() built-in log failed");
        }
    }

    zlv_use_stderr = 0;

    // The process loops: a master (and a worker's main thread) never comes
    // back; a single process returns when it is told to stop.
    if (zlv_process == ZLV_PROCESS_MASTER || zlv_process == ZLV_PROCESS_WORKER) {
        zlv_master_process_cycle(cycle);

    } else {
        zlv_single_process_cycle(cycle);
    }

    return 0;
}
