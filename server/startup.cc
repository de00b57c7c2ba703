#include "server/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pages/kept_results.h"
#include "repo/mirrors.h"
#include "repo/push_leftovers.h"
#include "repo/repo_map.h"
#include "repo/stored_names.h"
#include "server/container.h"
#include "server/descriptors.h"
#include "server/identity_provider.h"
#include "server/lot.h"
#include "server/pool.h"
#include "server/router.h"
#include "site/session.h"
#include "storage/db.h"
#include "storage/migrations.h"
#include "storage/postgres.h"
#include "storage/schema.h"
#include "support/costly.h"
#include "support/costly_bounds.h"
#include "support/files.h"
#include "support/log.h"
#include "support/options.h"
#include "support/parse.h"
#include "support/process.h"
#include "support/run.h"
#include "support/strings.h"

namespace mk {

namespace {

// How long the stop waits for the runs it killed to be reaped and told:
// a SIGKILL ends them at once, so only a child stuck in the kernel (a dead
// disk) could hold it, and the stop goes on without it then.
constexpr std::chrono::milliseconds kFinishingStopBound{2000};

void doNothing(int) {}

// A start-up stop: the message, then exit status 1.
template <class... P>
[[noreturn]] void stop(const P&... p) {
    log::error(p...);
    std::exit(1);
}

Result<std::string> readGitVersion() {
    ChildSpec spec;
    spec.argv = {"git", "--version"};
    spec.cap = 1024;
    ChildResult r = TRY(runChild(spec));
    if (!r.term.success()) stop("git --version failed");
    std::string_view out = r.out;
    while (out.ends_with('\n')) out.remove_suffix(1);
    if (out.size() < 12 || !out.starts_with("git version "))
        stop("git --version printed an unexpected text");
    return std::string(out.substr(12));
}

// Schemes are case-insensitive (RFC 3986, 3.1).
bool isTraceScheme(std::string_view scheme) {
    auto lower = [](std::string_view s, std::string_view want) {
        if (s.size() != want.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if ((s[i] >= 'A' && s[i] <= 'Z' ? char(s[i] - 'A' + 'a') : s[i]) != want[i]) return false;
        return true;
    };
    return lower(scheme, "http") || lower(scheme, "https");
}

// A directory an option names, made with its parents when missing and
// opened once to be sure it is one.
Status ensureDirectory(const std::string& path) {
    TRY(makePath(path));
    FileDesc fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return lastErrno();
    return {};
}

// What is wrong with a session secret that applySessionSecret refused, in
// words an operator can act on: its error name alone would tell "Overflow"
// of a "z" and "InvalidCharacter" of a length.
std::string sessionSecretFault(std::string_view text) {
    // Only the first 64 are read: those are where the fault lies. A
    // character that is no digit is named before the length is judged, as
    // applySessionSecret does, so a lone tab is not told it is one too few.
    const std::string_view read = text.substr(0, 64);
    for (size_t i = 0; i < read.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(read[i]);
        if (hexDigitValue(static_cast<char>(c)) >= 0) continue;
        char shown[8];
        if (c > 0x20 && c < 0x7f) std::snprintf(shown, sizeof shown, "\"%c\"", c);
        else std::snprintf(shown, sizeof shown, "\\x%02x", c);
        return strCat("character ", i + 1, ", ", shown, ", is not a hexadecimal digit");
    }
    if (text.size() % 2 != 0)
        return strCat(text.size(), " characters, an odd number: the key is written as pairs of hexadecimal digits");
    return "not hexadecimal digits";
}

// Every option value that can be judged without opening anything, checked
// before the data directory, the database or any socket is touched, so that
// a typo costs no half-made state and is told at once, naming its option.
// The steps that use the values later still check them for their own sake;
// after this they always pass.
bool checkOptionValues(const OptionMap& opts) {
    if (auto port = opts.getOption("port"); port && !parseDigitsU16(*port)) {
        log::error("bad --port");
        return false;
    }
    if (auto text = opts.getOption("session-secret")) {
        uint8_t scratch[32];
        if (Status s = applySessionSecret(*text, scratch); !s) {
            log::error("--session-secret: ", errorName(s.error()), " (", sessionSecretFault(*text), ")");
            return false;
        }
        // The key is 32 bytes. What a shorter value leaves is random at each
        // start, so it keeps no session across a restart, which is what the
        // option is for; the key is still built as it always was, for the
        // cookies made under it.
        if (text->size() < 64)
            log::warning("--session-secret has ", text->size(),
                         " hexadecimal digits, not 64: the rest of the key is random at each start, so sessions "
                         "will not survive a restart");
        else if (text->size() > 64)
            log::warning("--session-secret has ", text->size(),
                         " hexadecimal digits: only the first 64 are used, the rest are ignored");
    }
    std::string_view type = opts.getOption("database-type").value_or("sqlite3");
    if (type != "sqlite3" && type != "postgresql") {
        log::error("DATABASE_TYPE must be one of: sqlite3, postgresql");
        return false;
    }
    if (type == "postgresql") {
        auto url = opts.getOption("database-url");
        if (!url) {
            log::error("database-type postgresql needs the option database-url");
            return false;
        }
        // The URL holds the password: only its expected shape is shown.
        if (Status s = checkPostgresUrl(*url); !s) {
            log::error("--database-url: ", errorName(s.error()), " (postgresql://USER:PASSWORD@HOST[:PORT]/DATABASE)");
            return false;
        }
    }
    if (auto endpoint = opts.getOption("otel-exporter-otlp-traces-endpoint")) {
        if (auto uri = parseUri(*endpoint); !uri) {
            log::error("--otel-exporter-otlp-traces-endpoint: failed to parse traces endpoint: ",
                       errorName(uri.error()));
            return false;
        }
    }
    if (auto proxies = opts.getOption("trusted-proxy")) {
        std::string fault;
        if (Result<CostlyProxies> read = parseCostlyProxies(*proxies, &fault); !read) {
            log::error("--trusted-proxy: ", errorName(read.error()), " (", fault,
                       "; the value is a list of addresses separated by commas)");
            return false;
        }
    }
    {
        std::string option, fault;
        if (Result<CostlyBounds> read = readCostlyBounds(opts, &option, &fault); !read) {
            log::error("--", option, ": ", errorName(read.error()), " (", fault, ")");
            return false;
        }
    }
    if (!checkMirrorOptions()) return false;
    return checkOauthClientOption();
}

}  // namespace

std::optional<std::string> dataBaseDir(const char* const* envp) {
    if (const char* xdg = findEnv(envp, "XDG_DATA_HOME")) return std::string(xdg);
    if (const char* home = findEnv(envp, "HOME")) return joinPath(home, "/.local/share");
    return std::nullopt;
}

Status applySessionSecret(std::string_view text, uint8_t (&secret)[32]) {
    size_t n = std::min<size_t>(text.size() / 2, 32);
    for (size_t i = 0; i < n; ++i) secret[i] = TRY(parseHexByte(text.substr(2 * i, 2)));
    if (text.size() % 2 == 0) return {};
    // The odd one out, when it is among the 64 read, is judged as a digit
    // first: a character that is none is the fault to tell, not the count.
    if (text.size() < 64) TRY(parseDigitsRadix(text.substr(text.size() - 1), 16));
    return Error::InvalidCharacter;
}

OsRelease parseOsRelease(std::string_view content) {
    OsRelease r;
    auto unquote = [](std::string_view v) {
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return v;
    };
    while (!content.empty()) {
        size_t nl = content.find('\n');
        std::string_view line = content.substr(0, nl);
        content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
        if (!r.version && line.starts_with("VERSION_ID=")) r.version = unquote(line.substr(11));
        else if (!r.name && line.starts_with("NAME=")) r.name = unquote(line.substr(5));
    }
    return r;
}

Status serverMain(int argc, const char* const* argv, const char* const* envp) {
    ProcessValues& pv = process();

    // A login shell or a service gives the soft limit on open files as
    // 1,024, far below the hard one; every repository, connection and child
    // of a large site needs its descriptors, so the soft limit goes up to
    // the hard one before anything is opened. The accept loop's reserve
    // descriptor is taken next, while there are descriptors to take.
    const OpenFilesLimit files = raiseOpenFilesLimit();
    if (files.failure) log::warning(openFilesLine(files));
    else log::info(openFilesLine(files));
    openReserveDescriptor();

    // SIGIO and SIGPIPE get a handler that does nothing rather than SIG_IGN:
    // an ignored SIGPIPE would be inherited by every git child, a handler is
    // reset at exec.
    struct sigaction quiet {};
    quiet.sa_handler = doNothing;
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGIO, &quiet, nullptr);
    sigaction(SIGPIPE, &quiet, nullptr);

    // Before any thread or child: what the children start dies with the
    // server too.
    if (Status sentinel = startChildSentinel(); !sentinel)
        log::warning("children's children may outlive a killed server: ", errorName(sentinel.error()));

    // The Git version, which every page footer names.
    pv.gitVersion = TRY(readGitVersion());

    // Inside a container the repository directories and mirror polling have
    // other defaults.
    pv.inContainer = isContainer();

    // Options: the environment first, then the command line over it.
    OptionMap& opts = options();
    registerServerOptions(opts);
    ScopeExit deinit([&] { opts.deinit(); });
    TRY(opts.environmentPass(envp));
    std::string badArg;
    auto outcome = opts.commandLinePass(argc, argv, &badArg);
    if (!outcome) {
        if (outcome.error() == Error::MissingValue) log::error("missing value after ", badArg);
        return outcome.error();
    }
    if (*outcome == OptionMap::ArgOutcome::Unrecognized) {
        log::error("Unrecognized argument: ", badArg);
        std::exit(1);
    }
    pv.serverDomain = std::string(opts.getOption("domain").value_or("localhost"));
    if (!checkOptionValues(opts)) std::exit(1);

    // The data directory.
    std::optional<std::string> base = dataBaseDir(envp);
    if (auto d = opts.getOption("datadir")) pv.dataDir = std::string(*d);
    else if (base) pv.dataDir = joinPath(*base, "morvane.kevra");
    else stop("no data directory: give --datadir, or set XDG_DATA_HOME or HOME");
    log::debug("datadir: ", pv.dataDir);

    // The server's title.
    pv.serverTitle = std::string(opts.getOption("server-title").value_or("{Server Title}"));

    // The repository directories; created where they are first written.
    if (auto d = opts.getOption("mirrordir")) pv.mirrorDir = std::string(*d);
    else pv.mirrorDir = pv.inContainer ? "/repositories_mirrors" : joinPath(pv.dataDir, "/repositories_mirrors");
    if (auto d = opts.getOption("owneddir")) pv.ownedDir = std::string(*d);
    else pv.ownedDir = pv.inContainer ? "/repositories_owned" : joinPath(pv.dataDir, "/repositories_owned");

    // The database lives inside the data directory, so the directory is
    // made first: on a first start with the default location it does not
    // exist yet.
    if (auto made = makePath(pv.dataDir); !made) stop("failed to open datadir: ", errorName(made.error()));
    TRY(openDatabase(pv.dataDir));
    // From here every way out of start-up and the shutdown close it.
    ScopeExit closeDb([] { closeDatabase(); });

    // Tables, then the data they hold.
    TRY(createAllTables());
    TRY(runDataMigrations(pv.ownedDir));

    // The repository map's lock is initialised statically; the map
    // starts empty, and every way out from here leaves it empty again.
    ScopeExit clearMap([] { clear(); });

    // The two repository directories are made here so that a path that
    // cannot be one is told with its option's name.
    if (Status made = ensureDirectory(pv.mirrorDir); !made)
        stop("failed to open mirrordir: ", errorName(made.error()));
    if (Status made = ensureDirectory(pv.ownedDir); !made) stop("failed to open owneddir: ", errorName(made.error()));
    // No push, clone or fetch of this server runs yet; what a killed one
    // left is garbage, unless another server still serving these
    // repositories owns it. The hold comes first and lasts until shutdown,
    // so that this server's own git runs below never meet a stale ref lock,
    // nor lose theirs to another start's sweep.
    std::vector<FileDesc> repoDirHolds =
        TRY(holdAndSweepRepoDirs(TRY(reposToSweep(pv.mirrorDir, pv.ownedDir)), pv.mirrorDir, pv.ownedDir));
    // Mirrors cloned and fetched, the map built.
    TRY(setUpMirrors());
    clear();
    TRY(hydrateMap(MapBuild::AtStart));
    TRY(warnStoredAddressClashes());
    TRY(warnStoredNamesTheSiteAnswers());

    // The identity provider, before anything listens: a provider that
    // cannot be set up stops start-up here.
    TRY(configureProvider());

    // The listening socket.
    TRY(openListener(opts.getOption("port")));
    // The poller names the port it listens on in its pulls: started after
    // the port is settled, it reads it without a lock, as every thread
    // reads what start-up settled before it began.
    TRY(startMirrorPolling());
    ScopeExit stopPolling([] { stopMirrorPolling(); });

    // The session secret: random, unless the option gives one.
    uint8_t secret[32];
    if (::getrandom(secret, sizeof secret, 0) != sizeof secret) stop("no random bytes available for the session secret");
    if (auto text = opts.getOption("session-secret")) TRY(applySessionSecret(*text, secret));
    std::memcpy(pv.sessionSecret.data(), secret, sizeof secret);

    // Signals: from here on SIGINT and SIGTERM ask for a clean shutdown.
    struct sigaction onStop {};
    onStop.sa_handler = handleSignal;
    sigemptyset(&onStop.sa_mask);
    onStop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &onStop, nullptr);
    sigaction(SIGTERM, &onStop, nullptr);

    // The operating system's name and version, from /etc/os-release.
    {
        FileDesc fd(::open("/etc/os-release", O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return lastErrno();
        pv.osRelease = TRY(mapFileReadOnly(fd.get()));
        OsRelease os = parseOsRelease(pv.osRelease.text());
        pv.osVersion = os.version;
        pv.osName = os.name;
        if (!os.version) log::warning("/etc/os-release did not contain a VERSION_ID field");
        if (!os.name) log::warning("/etc/os-release did not contain a NAME field");
    }

    // A handle on the data directory, held until shutdown.
    {
        if (auto made = makePath(pv.dataDir); !made) stop("failed to open datadir: ", errorName(made.error()));
        int fd = ::open(pv.dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) stop("failed to open datadir: ", errorName(lastErrno()));
        pv.dataDirHandle.reset(fd);
    }
    // What a crash left among the kept results is removed before anything
    // is kept, and a folder that cannot keep anything is told now rather
    // than at the first costly view.
    tidyKeptResults();

    // Where traces are exported, if anywhere.
    if (auto endpoint = opts.getOption("otel-exporter-otlp-traces-endpoint")) {
        auto uri = parseUri(*endpoint);
        if (!uri) stop("failed to parse traces endpoint: ", errorName(uri.error()));
        // The exporter speaks OTLP over HTTP only; anything else would be
        // refused at every request, so it is refused once, here.
        if (isTraceScheme(uri->scheme)) pv.traceEndpoint = std::move(*uri);
        else log::warningIn("tracer", "traces endpoint scheme '", uri->scheme,
                            "' is not http or https: traces are not exported");
    }

    // Analytics: "goatcounter=CODE"; any other kind means none.
    if (auto a = opts.getOption("analytics")) {
        std::string_view kind = *a, code;
        if (size_t eq = kind.find('='); eq != std::string_view::npos) {
            code = kind.substr(eq + 1);
            kind = kind.substr(0, eq);
        }
        if (kind == "goatcounter") {
            pv.analyticsKind = AnalyticsKind::Goatcounter;
            pv.analyticsSite = std::string(code);
        }
    }

    // The container check runs a second time; its answer is not used.
    (void)isContainer();

    // Workers, then the accept loop on this thread.
    WorkerPool pool;
    uint32_t workers = settleWorkerCount(opts.getOption("nproc"));
    // The pool has a thread more for each costly place, and what costly
    // work may hold of its threads is bounded, so that a thread is left to
    // cheap pages while it runs.
    if (Result<CostlyBounds> bounds = readCostlyBounds(opts)) setCostlyBounds(*bounds);
    setCostlyWorkers(workers);
    log::info(costlyBoundsLine(workers));
    if (auto proxies = opts.getOption("trusted-proxy")) {
        Result<CostlyProxies> read = parseCostlyProxies(*proxies);
        if (read) setCostlyProxies(std::move(*read));
    }
    if (auto started = startPool(pool, workers, costlyThreadsFor(workers)); !started)
        stop("failed to spawn thread pool: ", errorName(started.error()));
    // Requests waiting for a costly place wait there, without a worker.
    if (auto started = startLot(pool); !started)
        stop("failed to start the costly queue's thread: ", errorName(started.error()));
    // The mirrors' commit-graphs, which start-up left to do, in the
    // background now that pages are served without them.
    startCommitGraphWrites();
    acceptLoop(pool, Service{handler_real, endRequestState});

    // Shutdown. A graph write under way is stopped first: nothing is lost
    // but time, and it must not hold the shutdown.
    stopCommitGraphWrites();
    // The requests still waiting for a costly place are answered 503 by the
    // workers, which drain before they end.
    stopLot();
    // Runs going on after their views were answered, to keep their results,
    // would end on their own only after the stop: they are ended, and their
    // threads awaited, while the server can still say so.
    const FinishingStop finishing = stopFinishingChildren(kFinishingStopBound);
    if (finishing.ended != 0)
        log::info("the stop ended ", finishing.ended, finishing.ended == 1 ? " git run" : " git runs",
                  " going on after its view was answered; nothing of ", finishing.ended == 1 ? "it" : "them",
                  " is kept");
    if (finishing.left != 0)
        log::warning(finishing.left, " git run(s) going on after their views were answered did not end within ",
                     kFinishingStopBound.count(), " ms of the stop");
    const StopOutcome stopped = stopPool(pool, kStopGrace);
    if (stopped.stuck) {
        // Nothing is left to save that a worker still holds: the database
        // survives an exit mid-transaction, and the processes the server
        // started end with it.
        log::error("requests still running ", cutBound().count(), " s after the stop's grace cut them: exiting without them");
        ::_exit(1);
    }
    if (stopped.cut != 0)
        log::warning("the stop's grace of ", kStopGrace.count(), " s ran out: ", stopped.cut,
                     stopped.cut == 1 ? " request was" : " requests were", " cut");
    pv.dataDirHandle.reset();
    pv.osRelease.reset();
    pv.listenServer.reset();
    // The poller may be waiting on a pull it requested: it is stopped once
    // nothing listens any more.
    stopMirrorPolling();
    return {};
}

}  // namespace mk
