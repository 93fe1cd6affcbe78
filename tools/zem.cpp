// zem: send, list, fetch and delete mail from the command line, through the
// library's public interface.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zem32.h"

namespace {

// exit codes
constexpr int exitOk = 0;
constexpr int exitFailed = 1;      // the server or the library refused the operation
constexpr int exitUsage = 2;       // the command line is wrong
constexpr int exitConnect = 3;     // no connection to the server
constexpr int exitLocalFile = 4;   // a local file cannot be read or written

// Printed on stdout for --help and help, and on stderr after a usage error from usage().
const char* const mainHelp =
    "usage: zem COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  send      send a message through an SMTP server\n"
    "  count     number of messages in a POP3 mailbox\n"
    "  list      numbers and sizes of the messages\n"
    "  uidl      unique ids of the messages\n"
    "  top N     headers and first lines of message N\n"
    "  fetch N   save message N, and its attachments, to files\n"
    "  delete N  delete message N\n"
    "  verify ADDRESS   check the format of an address\n"
    "  encode    base64 of standard input to standard output\n"
    "  decode    standard input from base64 to standard output\n"
    "\n"
    "Common options: --log FILE (debug log), --verbose (print server replies),\n"
    "  --timeout SECONDS (default 30). 'zem COMMAND --help' shows a command's options.\n"
    "\n"
    "TLS and secrets: --tls starttls|implicit (default ports: send 587 or 465, POP3\n"
    "  110 or 995), --ca-file FILE (a CA file or hashed directory instead of the\n"
    "  system's trust store), --insecure (no certificate checks: for testing only),\n"
    "  --oauth-token TOKEN (XOAUTH2/OAUTHBEARER login instead of the password),\n"
    "  --password-file FILE, --oauth-token-file FILE; the environment variables\n"
    "  ZEM_PASSWORD and ZEM_OAUTH_TOKEN stand in for --password and --oauth-token.\n"
    "\n"
    "Exit codes: 0 done, 1 refused or failed, 2 usage error, 3 cannot connect,\n"
    "  4 local file error.\n";

// Shown by commandSend when --help is given, and after each of its usage errors.
const char* const sendHelp =
    "usage: zem send --server HOST[:PORT] --from ADDR --to LIST [--cc LIST] [--bcc LIST]\n"
    "                --subject TEXT (--text TEXT | --body-file PATH) [--attach FILE]...\n"
    "                [--html] [--alt TEXT] [--user U (--password P | --oauth-token T)] [--ehlo]\n"
    "                [--tls starttls|implicit] [--ca-file FILE] [--insecure]\n"
    "\n"
    "Addresses are 'Name <user@host>' or just user@host; lists are separated by ','.\n"
    "--html sends the body as HTML (inline .gif/.jpg/.bmp/.tif attachments get\n"
    "Content-IDs message-root.1, .2, ...); --alt adds a plain-text alternative.\n"
    "--user/--password authenticate (CRAM-MD5, LOGIN or PLAIN, as the server offers);\n"
    "--oauth-token logs in with XOAUTH2 (or OAUTHBEARER when only that is offered).\n"
    "The default port is 25 (587 with --tls starttls, 465 with --tls implicit).\n"
    "A progress bar is shown on a terminal.\n";

// Shared by all six POP3 commands, and by messageNumber's errors.
const char* const pop3Help =
    "usage: zem count|list|uidl --server HOST[:PORT] --user U --password P [--apop]\n"
    "       zem top N [--lines K] --server ... --user U --password P [--apop]\n"
    "       zem fetch N [--dir DIR] [--attach-dir DIR] [--file NAME] [--raw] --server ...\n"
    "       zem delete N --server ... --user U --password P [--apop]\n"
    "\n"
    "--oauth-token T logs in with XOAUTH2 instead of --password; --tls starttls sends\n"
    "STLS first, --tls implicit speaks TLS from the start.\n"
    "The default port is 110 (995 with --tls implicit). fetch saves message N as DIR/NAME (default\n"
    "./message-N.eml) and its attachments, decoded, into the attachment directory\n"
    "(default: DIR); --raw saves the server's bytes untouched.\n";

// Holds the parsed command line. positional holds the arguments that are not options, such as
// message numbers or the verify address. values maps each option to its last value, and flags map
// to "1". attachments is kept apart because --attach may be repeated.
struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::vector<std::string> attachments;
    bool help = false;
};

// Each of these takes the argument after it as its value. Everything except --attach keeps only
// the last value given.
const char* const valueOptions[] = {"--server", "--from", "--to", "--cc", "--bcc", "--subject", "--text",
                                    "--body-file", "--attach", "--alt", "--user", "--password", "--dir",
                                    "--attach-dir", "--file", "--lines", "--log", "--timeout",
                                    // TLS and secrets
                                    "--tls", "--ca-file", "--oauth-token", "--password-file", "--oauth-token-file"};
// These take no value. --help and -h set Options::help, and the rest are stored in values as "1",
// so commands test them with count().
const char* const flagOptions[] = {"--html", "--ehlo", "--apop", "--raw", "--verbose", "--help", "-h", "--insecure"};

bool isValueOption(const std::string& a)
{
    for (const char* o : valueOptions)
        if (a == o)
            return true;
    return false;
}

bool isFlagOption(const std::string& a)
{
    for (const char* o : flagOptions)
        if (a == o)
            return true;
    return false;
}

// Returns exitUsage, so callers can simply return usage(...).
int usage(const std::string& message, const char* help)
{
    std::cerr << "zem: " << message << "\n" << help;
    return exitUsage;
}

// ---- driving the library -------------------------------------------------

struct Driver {
    // All commands use channel 0, the only channel after zemAttach(1).
    int32_t channel = 0;
    bool verbose = false;
    // Set only around a send or fetch, and only when stderr is a terminal.
    bool progress = false;
    uint32_t total = 0;                      // bytes expected, for the progress bar
    // Queried on each step; left empty, it makes drawProgress do nothing.
    std::function<uint32_t()> done;          // bytes so far
    // Stored untrimmed, so it can be compared with the next raw reply to keep a reply from
    // printing once per driver step.
    std::string lastReply;
    std::chrono::steady_clock::time_point lastDraw{};

    // With --verbose, echoes the server's last reply to stderr once each time it changes, with its
    // line end removed.
    void showReply()
    {
        if (!verbose)
            return;
        char line[256];
        // A reply longer than the 256-byte buffer is cut.
        zemDebug(channel, ZEM_DEBUG_LAST_REPLY, line, sizeof line);
        std::string reply = line;
        if (!reply.empty() && reply != lastReply) {
            while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
                reply.pop_back();
            std::cerr << "< " << reply << "\n";
            // The raw line is stored, not the trimmed copy, because the comparison above is made
            // before trimming.
            lastReply = line;
        }
    }

    // Redraws the bar at most every 100 ms; the final call always draws and ends the line. No bar
    // is drawn without a terminal, a byte counter or a nonzero total.
    void drawProgress(bool final)
    {
        if (!progress || !done || total == 0)
            return;
        auto now = std::chrono::steady_clock::now();
        if (!final && now - lastDraw < std::chrono::milliseconds(100))
            return;
        lastDraw = now;
        uint32_t n = done();
        // Clamped because total is only an estimate and the library's count can pass it.
        if (n > total)
            n = total;
        int width = 40;
        // Computed in 64 bits so the product cannot overflow. For example, 500 of 2000 bytes gives
        // 500 * 40 / 2000 = 10 marks and 25 %.
        int filled = static_cast<int>(static_cast<uint64_t>(n) * width / total);
        std::fprintf(stderr, "\r[%s%s] %3u%% %u/%u bytes", std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(width - filled), ' ').c_str(),
                     static_cast<unsigned>(static_cast<uint64_t>(n) * 100 / total), n, total);
        if (final)
            std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    // Runs an operation started in non-blocking mode to its end.
    int32_t run(int32_t started)
    {
        // A negative result means the operation failed as it started, so the driver is never
        // called.
        if (started < 0)
            return started;
        // Holds the last step's result, so two equal results in a row count as no progress.
        int32_t previous = 0;
        for (;;) {
            int32_t r = zemDriver(channel);
            showReply();
            // Zero or a negative code ends the operation; the bar is completed either way.
            if (r <= 0) {
                drawProgress(true);
                return r;
            }
            drawProgress(false);
            // nothing to do yet: a short pause instead of a busy loop
            if (r == ZEM_CALL_AGAIN || r == previous)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            previous = r;
        }
    }
};

// Falls back to "error N" when the library gives no text, and drops trailing line ends so the
// message fits on one line.
std::string errorText(int32_t channel, int32_t code)
{
    char text[1100];
    if (zemErrorText(channel, code, text, sizeof text) <= 0)
        return "error " + std::to_string(code);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Reports the failure on stderr and maps its code to an exit code: connection and TLS problems
// give 3, local file errors give 4, and anything else gives 1.
int fail(int32_t channel, const char* what, int32_t code)
{
    std::cerr << "zem: " << what << " failed (" << code << "): " << errorText(channel, code) << "\n";
    switch (code) {
    case ZEM_CONNECT_ERROR:
    case ZEM_SERVER_NOT_FOUND:
    case ZEM_NOT_CONNECTED:
    case ZEM_INVALID_SOCKET:
        return exitConnect;
    case ZEM_CANNOT_OPEN_FILE:
    case ZEM_CANNOT_CREATE_FILE:
        return exitLocalFile;
    case ZEM_TLS_NOT_OFFERED:
    case ZEM_TLS_HANDSHAKE_FAILED:
    case ZEM_CERT_UNTRUSTED:
    case ZEM_CERT_EXPIRED:
    case ZEM_CERT_NAME_MISMATCH:
    case ZEM_TLS_UNAVAILABLE:
        return exitConnect;
    default:
        // Codes at -10000 or below are the socket's own error numbers, for example -10061 for a
        // refused connection, so they count as connection failures.
        return code <= -10000 ? exitConnect : exitFailed;
    }
}

// Splits at the last ':', so "mail.example.org:2525" gives port 2525. Without a colon, port keeps
// the default the caller set. An empty host, an empty or non-numeric port, or one outside 1 to
// 65535 is rejected.
bool splitServer(const std::string& text, std::string& host, int& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = text;
        return !host.empty();
    }
    host = text.substr(0, colon);
    char* end = nullptr;
    long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535 || host.empty())
        return false;
    port = static_cast<int>(p);
    return true;
}

// "user@host" becomes "<user@host>"; entries with their own '<' stay as they are
std::string normaliseList(const std::string& list)
{
    // For example, " a@b , Ann <c@d>,," becomes "<a@b>,Ann <c@d>". Spaces are trimmed, and empty
    // entries are dropped. An empty input runs the loop once and gives "".
    std::string out;
    size_t start = 0;
    // The loop condition is "<=" so that an empty string, or the text after a trailing comma,
    // still passes through once.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t a = entry.find_first_not_of(' ');
        size_t b = entry.find_last_not_of(' ');
        entry = a == std::string::npos ? "" : entry.substr(a, b - a + 1);
        if (!entry.empty()) {
            if (entry.find('<') == std::string::npos)
                entry = "<" + entry + ">";
            out += (out.empty() ? "" : ",") + entry;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// Gives 0 when stat fails, and cuts sizes to 32 bits; the result only feeds the progress estimate.
uint32_t fileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

// Any value other than "implicit" means STARTTLS. resolveSecrets has already rejected values that
// are neither, except on the --help path, which never connects.
int tlsMode(const Options& o)
{
    auto t = o.values.find("--tls");
    if (t == o.values.end())
        return ZEM_TLS_MODE_PLAIN;
    return t->second == "implicit" ? ZEM_TLS_MODE_IMPLICIT : ZEM_TLS_MODE_STARTTLS;
}

// The first line of a file, without its line end; false when unreadable.
bool readSecretFile(const std::string& path, std::string& secret)
{
    // An empty file is readable and gives an empty secret; only a failed open returns false.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    char line[8192];
    secret.clear();
    if (std::fgets(line, sizeof line, f) != nullptr)
        secret = line;
    std::fclose(f);
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    return true;
}

// Secrets from files and the environment, so they need not stand on the
// command line where every user's ps shows them; and the TLS option
// checked. exitOk, or the exit code of the problem (already reported).
int resolveSecrets(Options& o)
{
    // Checked here so that a bad --tls is reported before any connection is tried.
    auto t = o.values.find("--tls");
    if (t != o.values.end() && t->second != "starttls" && t->second != "implicit")
        return usage("--tls takes starttls or implicit", mainHelp);
    const struct {
        const char* option;
        const char* file;
        const char* env;
    } secrets[] = {{"--password", "--password-file", "ZEM_PASSWORD"},
                   {"--oauth-token", "--oauth-token-file", "ZEM_OAUTH_TOKEN"}};
    // For the password and then the OAuth token: a secret file overrides a value given on the
    // command line; the environment variable is used only when neither is given, and only if it is
    // not empty.
    for (const auto& s : secrets) {
        auto f = o.values.find(s.file);
        if (f != o.values.end()) {
            std::string secret;
            if (!readSecretFile(f->second, secret)) {
                std::cerr << "zem: cannot read " << f->second << "\n";
                return exitLocalFile;
            }
            o.values[s.option] = secret;
        } else if (!o.values.count(s.option)) {
            const char* env = std::getenv(s.env);
            if (env != nullptr && *env != '\0')
                o.values[s.option] = env;
        }
    }
    return exitOk;
}

// Applies the settings shared by send and every POP3 command; it must run after zemAttach and
// before the connect. It also switches the channel to non-blocking mode, so every later operation
// has to go through Driver::run.
void commonSettings(const Options& o, int32_t ch)
{
    long seconds = 30;
    auto t = o.values.find("--timeout");
    if (t != o.values.end())
        seconds = std::strtol(t->second.c_str(), nullptr, 10);
    // A missing, non-numeric, zero or negative --timeout falls back to 30 s; for example, "abc"
    // parses as 0.
    if (seconds <= 0)
        seconds = 30;
    // The one value, in milliseconds, covers connecting, each reply, body transfer and the POP3
    // reply wait.
    int32_t ms = static_cast<int32_t>(seconds * 1000);
    zemIntegerParam(ch, ZEM_REPLY_TIMEOUT, ms);
    zemIntegerParam(ch, ZEM_CONNECT_TIMEOUT, ms);
    zemIntegerParam(ch, ZEM_BODY_TIMEOUT, ms);
    zemIntegerParam(ch, ZEM_POP3_REPLY_WAIT, ms);
    auto log = o.values.find("--log");
    if (log != o.values.end())
        zemStringParam(ch, ZEM_LOG_FILE, log->second.c_str());
    zemIntegerParam(ch, ZEM_BLOCKING_MODE, 0);
    zemIntegerParam(ch, ZEM_TLS_MODE, tlsMode(o));
    if (o.values.count("--ca-file"))
        zemStringParam(ch, ZEM_TLS_CA_FILE, o.values.at("--ca-file").c_str());
    if (o.values.count("--insecure"))
        zemIntegerParam(ch, ZEM_TLS_VERIFY, 0);
    if (o.values.count("--oauth-token"))
        zemStringParam(ch, ZEM_OAUTH_TOKEN, o.values.at("--oauth-token").c_str());
}

// A missing option and an option given as "" both come back as an empty string.
std::string value(const Options& o, const char* name)
{
    auto v = o.values.find(name);
    return v == o.values.end() ? std::string() : v->second;
}

// ---- send ----------------------------------------------------------------

int commandSend(const Options& o)
{
    if (o.help) {
        std::cout << sendHelp;
        return exitOk;
    }
    // Checked for emptiness, so an option given as "" counts as missing.
    std::string server = value(o, "--server"), from = value(o, "--from"), to = value(o, "--to");
    if (server.empty() || from.empty() || to.empty())
        return usage("send needs --server, --from and --to", sendHelp);
    if (!o.values.count("--subject"))
        return usage("send needs --subject", sendHelp);
    bool hasText = o.values.count("--text") != 0, hasFile = o.values.count("--body-file") != 0;
    // Rejects both cases at once: both body options given, or neither.
    if (hasText == hasFile)
        return usage("send needs one of --text and --body-file", sendHelp);
    std::string host;
    // Picks the default port from the TLS mode: 465 for implicit, 587 for STARTTLS, 25 otherwise.
    // A port in --server overrides it.
    int port = tlsMode(o) == ZEM_TLS_MODE_IMPLICIT ? 465 : tlsMode(o) == ZEM_TLS_MODE_STARTTLS ? 587 : 25;
    if (!splitServer(server, host, port))
        return usage("bad --server '" + server + "'", sendHelp);
    // A leading '@' tells zemSendEmail to read the body from the file named after it.
    std::string body = hasText ? value(o, "--text") : "@" + value(o, "--body-file");
    if (hasFile && access(value(o, "--body-file").c_str(), R_OK) != 0) {
        std::cerr << "zem: cannot read " << value(o, "--body-file") << "\n";
        return exitLocalFile;
    }
    std::string attachments;
    // Estimate of the bytes to send: the body text or body file size, plus the encoded size of
    // each attachment.
    uint32_t total = hasText ? static_cast<uint32_t>(body.size()) : fileSize(value(o, "--body-file"));
    for (const auto& a : o.attachments) {
        if (access(a.c_str(), R_OK) != 0) {
            std::cerr << "zem: cannot read " << a << "\n";
            return exitLocalFile;
        }
        attachments += (attachments.empty() ? "" : ",") + a;
        // Estimate of each attachment's base64 size: 4 characters for every 3 bytes, plus 2
        // line-end bytes for every 57-byte line. For example, 100 bytes gives 136 + 4 = 140.
        total += (fileSize(a) + 2) / 3 * 4 + (fileSize(a) + 56) / 57 * 2;
    }
    // A bare sender address is wrapped in angle brackets, the same rule normaliseList applies to
    // recipients.
    if (from.find('<') == std::string::npos)
        from = "<" + from + ">";

    if (zemAttach(1) != 1)
        return exitFailed;
    constexpr int32_t ch = 0;
    commonSettings(o, ch);
    zemIntegerParam(ch, ZEM_SMTP_PORT, port);
    bool authenticate = o.values.count("--user") != 0;
    if (authenticate) {
        zemStringParam(ch, ZEM_USER_NAME, value(o, "--user").c_str());
        zemStringParam(ch, ZEM_AUTH_PASSWORD, value(o, "--password").c_str());
    }
    // EHLO is forced on whenever a user is given, as well as with --ehlo.
    if (authenticate || o.values.count("--ehlo"))
        zemIntegerParam(ch, ZEM_USE_EHLO, 1);
    // Format 2 for --html, with or without --alt; --alt alone picks format 1.
    int format = o.values.count("--html") ? 2 : 0;
    if (o.values.count("--alt")) {
        if (format == 0)
            format = 1;
        zemStringParam(ch, ZEM_ALTERNATE_TEXT, value(o, "--alt").c_str());
    }
    zemIntegerParam(ch, ZEM_MESSAGE_FORMAT, format);

    Driver d;
    d.channel = ch;
    d.verbose = o.values.count("--verbose") != 0;
    // The connect runs before the progress fields are set, so no bar is drawn during the greeting
    // and login.
    int32_t r = d.run(zemSmtpConnect(ch, host.c_str(), from.c_str(), nullptr));
    if (r < 0) {
        int code = fail(ch, "connect", r);
        zemRelease();
        return code;
    }
    d.progress = isatty(STDERR_FILENO) != 0;
    d.total = total;
    // The lambda needs no capture because ch is a constexpr constant. It counts body and
    // attachment bytes sent so far.
    d.done = [] {
        return static_cast<uint32_t>(zemStatistics(ch, ZEM_STAT_BODY_SENT) + zemStatistics(ch, ZEM_STAT_ATTACH_SENT));
    };
    std::string cc = normaliseList(value(o, "--cc")), bcc = normaliseList(value(o, "--bcc"));
    // cc and bcc are built first as named strings, so their c_str() pointers stay valid for the
    // whole call. normaliseList(to) is a temporary that lasts until the end of the full
    // expression.
    r = d.run(zemSendEmail(ch, normaliseList(to).c_str(), cc.c_str(), bcc.c_str(), value(o, "--subject").c_str(),
                           body.c_str(), attachments.c_str()));
    d.progress = false;
    if (r < 0) {
        int code = fail(ch, "send", r);
        zemRelease();
        return code;
    }
    char reply[256];
    // After a send, the last reply is the server's acceptance, which is printed as the result.
    zemDebug(ch, ZEM_DEBUG_LAST_REPLY, reply, sizeof reply);
    std::string accepted = reply;
    while (!accepted.empty() && (accepted.back() == '\n' || accepted.back() == '\r'))
        accepted.pop_back();
    std::cout << "sent: " << accepted << "\n";
    // The QUIT result is ignored, because the message has already been accepted.
    d.run(zemClose(ch));
    zemRelease();
    return exitOk;
}

// ---- POP3 ----------------------------------------------------------------

int messageNumber(const Options& o, int32_t& number)
{
    // Returns exitOk, or the usage exit code that the caller passes straight back.
    if (o.positional.size() != 1)
        return usage(o.command + " needs a message number", pop3Help);
    char* end = nullptr;
    long n = std::strtol(o.positional[0].c_str(), &end, 10);
    // Rejects trailing characters, zero, negative numbers and values beyond the int32_t range; for
    // example, "3x" and "0" both fail.
    if (*end != '\0' || n < 1 || n > 0x7FFFFFFF)
        return usage("bad message number '" + o.positional[0] + "'", pop3Help);
    number = static_cast<int32_t>(n);
    return exitOk;
}

int commandPop3(const Options& o)
{
    if (o.help) {
        std::cout << pop3Help;
        return exitOk;
    }
    int32_t number = 0;
    // top, fetch and delete need exactly one message number; count, list and uidl must get none.
    bool numbered = o.command == "top" || o.command == "fetch" || o.command == "delete";
    if (numbered) {
        int u = messageNumber(o, number);
        if (u != exitOk)
            return u;
    } else if (!o.positional.empty()) {
        return usage(o.command + " takes no message number", pop3Help);
    }
    std::string server = value(o, "--server");
    bool oauth = o.values.count("--oauth-token") != 0;
    // With --oauth-token but no --password, an empty password is passed; the token has already
    // been handed over by commonSettings.
    if (server.empty() || !o.values.count("--user") || (!o.values.count("--password") && !oauth))
        return usage(o.command + " needs --server, --user and --password (or --oauth-token)", pop3Help);
    std::string host;
    // STARTTLS stays on port 110; only implicit TLS moves to 995.
    int port = tlsMode(o) == ZEM_TLS_MODE_IMPLICIT ? 995 : 110;
    if (!splitServer(server, host, port))
        return usage("bad --server '" + server + "'", pop3Help);

    if (zemAttach(1) != 1)
        return exitFailed;
    constexpr int32_t ch = 0;
    commonSettings(o, ch);
    zemIntegerParam(ch, ZEM_POP3_PORT, port);
    if (o.values.count("--apop"))
        zemIntegerParam(ch, ZEM_USE_APOP, 1);
    Driver d;
    d.channel = ch;
    d.verbose = o.values.count("--verbose") != 0;
    int32_t r = d.run(zemPop3Connect(ch, host.c_str(), value(o, "--user").c_str(), value(o, "--password").c_str()));
    int status = exitOk;
    if (r < 0) {
        status = fail(ch, "login", r);
        zemRelease();
        return status;
    }

    if (o.command == "count") {
        r = d.run(zemGetEmailCount(ch));
        if (r < 0)
            status = fail(ch, "count", r);
        else
            std::cout << zemStatistics(ch, ZEM_STAT_MESSAGE_COUNT) << "\n";
    } else if (o.command == "list") {
        r = d.run(zemGetEmailCount(ch));
        // The count is read only if the command succeeded; otherwise it is 0 and the loop is
        // skipped.
        int32_t count = r < 0 ? 0 : zemStatistics(ch, ZEM_STAT_MESSAGE_COUNT);
        if (r < 0)
            status = fail(ch, "count", r);
        // Stops at the first message whose size query fails.
        for (int32_t i = 1; i <= count && status == exitOk; ++i) {
            r = d.run(zemGetEmailSize(ch, i));
            if (r < 0)
                status = fail(ch, "list", r);
            else
                std::cout << i << " " << zemStatistics(ch, ZEM_STAT_MESSAGE_SIZE) << "\n";
        }
    } else if (o.command == "uidl") {
        std::vector<char> buffer(65536);
        // The listing has to fit in 64 KiB.
        r = d.run(zemGetEmailUID(ch, -1, buffer.data(), static_cast<int32_t>(buffer.size())));
        if (r < 0) {
            status = fail(ch, "uidl", r);
        } else {
            // the listing without its status line, LF line ends
            std::string text = buffer.data();
            size_t first = text.find('\n');
            // Drops the status line, then every CR, so the listing ends each line with LF only.
            text = first == std::string::npos ? "" : text.substr(first + 1);
            for (size_t p; (p = text.find('\r')) != std::string::npos;)
                text.erase(p, 1);
            std::cout << text;
        }
    } else if (o.command == "top") {
        // Defaults to 10 lines; a non-numeric --lines parses as 0.
        long lines = o.values.count("--lines") ? std::strtol(value(o, "--lines").c_str(), nullptr, 10) : 10;
        std::vector<char> buffer(1 << 20);
        r = d.run(zemGetEmailLines(ch, number, static_cast<int32_t>(lines), buffer.data(),
                                   static_cast<int32_t>(buffer.size())));
        if (r < 0) {
            status = fail(ch, "top", r);
        } else {
            // The length comes from the library's used-bytes count rather than from a terminating
            // NUL; the status line is then dropped.
            int32_t used = zemStatistics(ch, ZEM_STAT_BUFFER_USED);
            std::string text(buffer.data(), static_cast<size_t>(used));
            size_t first = text.find('\n');
            std::cout << (first == std::string::npos ? "" : text.substr(first + 1));
        }
    } else if (o.command == "fetch") {
        std::string dir = o.values.count("--dir") ? value(o, "--dir") : ".";
        std::string attachDir = o.values.count("--attach-dir") ? value(o, "--attach-dir") : dir;
        std::string file =
            o.values.count("--file") ? value(o, "--file") : "message-" + std::to_string(number) + ".eml";
        // --raw switches the retrieval mode to 1, which saves the server's bytes as they are.
        if (o.values.count("--raw"))
            zemIntegerParam(ch, ZEM_RETRIEVAL_MODE, 1);
        // The size query only feeds the progress total; if it fails, total is 0 and drawProgress
        // draws nothing, but the fetch still goes ahead.
        r = d.run(zemGetEmailSize(ch, number));
        d.total = r < 0 ? 0 : static_cast<uint32_t>(zemStatistics(ch, ZEM_STAT_MESSAGE_SIZE));
        d.progress = isatty(STDERR_FILENO) != 0;
        d.done = [] { return static_cast<uint32_t>(zemStatistics(ch, ZEM_STAT_BODY_READ)); };
        r = d.run(zemGetEmailFile(ch, number, file.c_str(), dir.c_str(), attachDir.c_str()));
        d.progress = false;
        if (r < 0) {
            status = fail(ch, "fetch", r);
        } else {
            // The saved path is printed as "./" is left off when dir is ".".
            std::cout << "saved: " << (dir == "." ? file : dir + "/" + file) << "\n";
            char names[1100];
            zemDebug(ch, ZEM_DEBUG_SAVED_FILES, names, sizeof names);
            if (zemStatistics(ch, ZEM_STAT_ATTACHMENTS) > 0) {
                std::string list = names;
                size_t start = 0;
                // Splits the saved-file names at commas; substr with npos - start simply takes the
                // rest of the string for the last name.
                for (;;) {
                    size_t comma = list.find(',', start);
                    std::cout << "attachment: " << attachDir << "/" << list.substr(start, comma - start) << "\n";
                    if (comma == std::string::npos)
                        break;
                    start = comma + 1;
                }
            }
        }
    } else if (o.command == "delete") {
        r = d.run(zemDeleteEmail(ch, number));
        if (r < 0)
            status = fail(ch, "delete", r);
        else if (zemStatistics(ch, ZEM_STAT_REPLY_CODE) != 100)
            status = fail(ch, "delete", ZEM_POP3_ERROR);
        else
            std::cout << "deleted: " << number << "\n";
    }
    // QUIT makes a deletion take effect
    r = d.run(zemClose(ch));
    if (r < 0 && status == exitOk)
        status = fail(ch, "quit", r);
    zemRelease();
    return status;
}

// ---- utilities -----------------------------------------------------------

std::string readAll(FILE* in)
{
    std::string data;
    char buf[65536];
    size_t n;
    // Reads until fread returns 0, which happens at end of input or on a read error; either way
    // the text read so far is kept.
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        data.append(buf, n);
    return data;
}

int commandEncode()
{
    std::string data = readAll(stdin);
    // Room for 78 bytes for each full 57-byte group of input, plus 80 for the last partial group.
    std::vector<char> out(data.size() / 57 * 78 + 80);
    int32_t n = zemEncodeBuffer(data.data(), out.data(), static_cast<int32_t>(data.size()));
    std::fwrite(out.data(), 1, static_cast<size_t>(n), stdout);
    return exitOk;
}

int commandDecode()
{
    std::string data = readAll(stdin);
    // lines end in CR LF for the decoder
    std::string lines;
    for (size_t i = 0; i < data.size(); ++i) {
        // Adds a CR before any LF that lacks one, so "QUJD\n" becomes "QUJD\r\n"; existing CR LF
        // pairs are left alone.
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r'))
            lines += '\r';
        lines += data[i];
    }
    // The decoded output is never longer than the input, so the input size plus 8 is enough room.
    std::vector<char> out(lines.size() + 8);
    int32_t n = zemDecodeBuffer(lines.data(), out.data(), static_cast<int32_t>(lines.size()));
    std::fwrite(out.data(), 1, static_cast<size_t>(n), stdout);
    return exitOk;
}

int commandVerify(const Options& o)
{
    if (o.help || o.positional.size() != 1)
        return o.help ? (std::cout << "usage: zem verify ADDRESS\n", exitOk) : usage("verify needs one address", "usage: zem verify ADDRESS\n");
    // Called before zemAttach; a channel is attached only to fetch the error text.
    int32_t r = zemVerifyFormat(o.positional[0].c_str());
    if (r == 1) {
        std::cout << "valid\n";
        return exitOk;
    }
    char text[256];
    zemAttach(1);
    zemErrorText(0, r, text, sizeof text);
    zemRelease();
    std::cout << "invalid (" << r << "): " << text << "\n";
    return exitFailed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << mainHelp;
        return exitUsage;
    }
    Options o;
    o.command = argv[1];
    // Help given in the command's place is answered before the other arguments are parsed.
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        std::cout << mainHelp;
        return exitOk;
    }
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (isValueOption(a)) {
            // A value option given as the last argument has nothing to consume, so it is a usage
            // error.
            if (i + 1 >= argc)
                return usage(a + " needs a value", mainHelp);
            if (a == "--attach")
                o.attachments.push_back(argv[++i]);
            else
                o.values[a] = argv[++i];
        } else if (isFlagOption(a)) {
            if (a == "--help" || a == "-h")
                o.help = true;
            else
                o.values[a] = "1";
        } else if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            return usage("unknown option " + a, mainHelp);
        } else {
            o.positional.push_back(a);
        }
    }
    // Secrets are skipped for --help, so a bad --tls or an unreadable secret file cannot block the
    // help text.
    int secrets = o.help ? exitOk : resolveSecrets(o);
    if (secrets != exitOk)
        return secrets;
    if (o.command == "send")
        return commandSend(o);
    if (o.command == "count" || o.command == "list" || o.command == "uidl" || o.command == "top" ||
        o.command == "fetch" || o.command == "delete")
        return commandPop3(o);
    if (o.command == "verify")
        return commandVerify(o);
    if (o.command == "encode")
        return o.help ? (std::cout << "usage: zem encode < input > output.b64\n", exitOk) : commandEncode();
    if (o.command == "decode")
        return o.help ? (std::cout << "usage: zem decode < input.b64 > output\n", exitOk) : commandDecode();
    return usage("unknown command '" + o.command + "'", mainHelp);
}
