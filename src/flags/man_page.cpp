// The man page (--help-man), written from the option table and the built-in
// defaults of the configuration, so it always matches the program.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/settings.h"
#include "exporter/config.h"
#include "flags/help.h"
#include "flags/options.h"
#include "utils/duration.h"
#include "version/build_info.h"

namespace mirebeck::flags {

namespace {

// Escapes the characters roff would read as requests or escapes; "-" becomes
// a minus sign, as options and paths are typed.
std::string Roff(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      // The input is escaped character by character and the added backslashes are not read again,
      // so a\b-c becomes a\eb\-c.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  // roff takes a line that starts with a dot or an apostrophe as a request and would not print it.
  // The zero-width \& in front makes it text: .prom becomes \&.prom. Neither character is changed
  // by the loop, so testing the first output character is the same as testing the first input
  // character.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Builds the tag line of one option as finished roff markup, which must not go through Roff again.
// A visible switch "verbose" with the letter v gives \fB\-v, \-\-[no\-]verbose\fR; a repeatable
// option "x" with the placeholder Y gives \fB\-\-x=Y\fR followed by the dots, which stay outside
// the bold.
std::string OptionTag(const Option& o) {
  std::string tag = "\\fB";
  if (o.shortName != 0) tag += fmt::format("\\-{}, ", o.shortName);
  // The whole condition chooses between the two prefixes: only a visible switch other than help is
  // shown with its no- form.
  tag += o.kind == Kind::Switch && !o.hidden && o.name != "help" ? "\\-\\-[no\\-]" : "\\-\\-";
  tag += Roff(o.name);
  if (o.kind != Kind::Switch) tag += fmt::format("={}", Roff(o.placeholder));
  tag += "\\fR";
  if (o.repeatable) tag += " ...";
  return tag;
}

// One key of the configuration file, its built-in default and its meaning
// (roff text).
struct ConfigKey {
  // The key in plain text, with a dot between a mapping and its member; it is escaped when
  // printed.
  std::string key;
  // Plain text as well; an empty string is printed as the word "empty".
  std::string defaultText;
  // Already roff, so it is printed as it stands and a literal hyphen or backslash must be escaped
  // by hand. It is a view and owns nothing, so it has to refer to text that outlives the row, such
  // as a string literal.
  std::string_view meaning;
};

// The rows appear on the page in this order. The defaults are taken from default-built objects, so
// a changed default shows up by itself; the keys and meanings are written by hand, so a new or
// renamed key needs an edit here.
std::vector<ConfigKey> ConfigKeys() {
  const exporter::Config common;
  const config::Settings settings;
  // The default texts are copied into the rows, so the two local objects may go away on return.
  return {
      {"log.level", common.Logging.Level,
       "Level of the service log once the configuration is applied: debug, info or warn, in any case. "
       "Any other word means warn, and the log file then begins with a warning saying so."},
      {"log.log_path", common.Logging.LogPath,
       "The log file; its folder is created when missing. When the file grows past \\fBlog.max_size\\fR or "
       "gets older than \\fBlog.max_age\\fR it is moved to \\fIlog_path\\fR.1 before the next record; "
       "older generations move up to .4, so at most five files are kept."},
      {"log.max_size", common.Logging.MaxSize,
       "Size limit of the log file: a number and an optional unit, in any case: b; k or kb (1000), ki or kib "
       "(1024); m, mb, mi, mib; g, gb, gi, gib; and so on up to e, eb, ei, eib. "
       "A size that cannot be read ends the start with exit status 1."},
      {"log.max_age", utils::FormatDuration(common.Logging.MaxAge),
       "Age limit of the log file: a duration such as 168h, 90m or 1h30m, or a plain number of nanoseconds."},
      {"address", common.Address,
       "Listen address: an IPv4 or IPv6 address or a host name. An IPv6 address may be written in brackets, "
       "which YAML needs in quotes: address: \"[::1]\"."},
      {"port", std::to_string(common.Port), "Listen port."},
      {"metricsPath", common.MetricsPath,
       "Path of the metrics. It must begin with / and may not be /, /healthz or /favicon.ico."},
      {"scrape_uri", settings.ScrapeUri,
       "Scrape URI of the exporter settings (http or https); the \\fB\\-\\-scrape_uri\\fR option, when given, "
       "takes its place."},
      {"insecure", settings.Insecure ? "true" : "false", "Insecure flag of the exporter settings."},
  };
}

// Takes the path from the option table, so that the configuration, files and examples sections
// quote the same one. Without a config option the path is empty.
std::string_view DefaultConfigPath() {
  const Option* config = FindLong("config");
  return config != nullptr ? config->defaultText : "";
}

// NAME, SYNOPSIS and DESCRIPTION.
void appendDescription(std::string& out, const std::string& name) {
  // The name arrives already escaped from ManPage. Tools that index man pages read this section as
  // "name \- description", so both stay on one line.
  out += ".SH NAME\n";
  out += fmt::format("{} \\- Prometheus metrics exporter for one Linux host\n", name);

  out += ".SH SYNOPSIS\n";
  out += fmt::format("\\fB{}\\fR [\\fIflags\\fR]\n", name);

  out += ".SH DESCRIPTION\n";
  // This literal is a format string, in which a brace starts a field: a literal brace would have
  // to be doubled. The two paragraphs after it are appended directly and have no such rule.
  out += fmt::format(
      "\\fB{}\\fR serves the metrics of one Linux host to a Prometheus server over HTTP: the kernel's file "
      "handles, kernel tunables named on the command line, the network cache statistics of /proc/net/stat, the "
      "identity of the operating system, the state of SELinux, and metrics that other programs write into "
      "\\fI.prom\\fR text files.\n",
      name);
  // A request such as .PP counts only at the start of a line, which is why each piece of text ends
  // with a line break.
  out +=
      ".PP\n"
      "It answers on the metrics path (default /metrics) in the Prometheus text format, or in protocol buffers "
      "when the scraper asks for them, compressed with gzip when asked; on /healthz with a JSON health answer; "
      "on / with a small HTML page; and on /favicon.ico with its icon. Apart from the file handles, which are "
      "read on every scrape, the collectors keep what they read for 5 minutes (30 for the operating system), "
      "so a scrape is cheap.\n";
  out +=
      ".PP\n"
      "The service log goes to standard error until the configuration file has been read, and from then on to "
      "the log file only; the collectors write key=value records to standard output.\n";
}

// OPTIONS: the options of --help, then the built-ins.
void appendOptions(std::string& out) {
  out += ".SH OPTIONS\n";
  out +=
      "A long option takes its value after = or as the next word, a short option as the next word. "
      "A switch is turned off by its name with the prefix no\\-. Options marked ... may be given more than "
      "once, each adding one entry.\n";
  // This pass and the one below split the same table by the hidden flag, so each option appears
  // exactly once, in table order within its group.
  for (const Option& o : Options()) {
    if (o.hidden) continue;
    // .TP takes the next line as the tag and what follows as its indented description, so the two
    // need separate lines. The help is plain text and is escaped here, while the tag is markup
    // already.
    out += ".TP\n" + OptionTag(o) + "\n" + Roff(OptionHelp(o)) + "\n";
  }
  // .PP also ends the indentation of the list above, so this sentence starts at the normal margin.
  out +=
      ".PP\nBuilt\\-in options, not listed by \\fB\\-\\-help\\fR; each prints its answer and ends the program "
      "with status 0:\n";
  for (const Option& o : Options()) {
    if (!o.hidden) continue;
    out += ".TP\n" + OptionTag(o) + "\n" + Roff(OptionHelp(o)) + "\n";
  }
}

// CONFIGURATION: every key of the configuration file with its default.
void appendConfiguration(std::string& out) {
  out += ".SH CONFIGURATION\n";
  // Only the inserted path is escaped; the fixed text around it is written as roff.
  out += fmt::format(
      "The configuration file (\\fB\\-\\-config\\fR, default \\fI{}\\fR) is YAML, read once at start. "
      "Keys that are present replace the built\\-in default, absent keys keep it, and unknown keys are "
      "ignored. A missing or unreadable file, or one with a syntax error, keeps every default; a value of the "
      "wrong type keeps the default of its own key. The keys below that begin with log. belong to a mapping "
      "under the key log.\n",
      Roff(DefaultConfigPath()));
  for (const ConfigKey& k : ConfigKeys()) {
    // The port row, for example, gives a .TP line, then \fBport\fR (default: 9126), then its
    // meaning. Key and default are escaped here, but the meaning is not, since its font changes
    // would then be printed as text.
    out += fmt::format(".TP\n\\fB{}\\fR (default: {})\n{}\n", Roff(k.key),
                       k.defaultText.empty() ? "empty" : Roff(k.defaultText), k.meaning);
  }
}

// TLS AND AUTHENTICATION: the web configuration file.
void appendTls(std::string& out) {
  // Nothing in this section is derived from code, so a change to the web configuration keys, their
  // defaults or the reload behavior needs an edit here. Hyphens in header names are escaped by
  // hand so that they print as the minus signs one types.
  out +=
      ".SH TLS AND AUTHENTICATION\n"
      "With \\fB\\-\\-web.config.file\\fR the server reads a web configuration file in the YAML format the "
      "Prometheus exporters share. \\fBtls_server_config\\fR turns on TLS: \\fBcert_file\\fR and "
      "\\fBkey_file\\fR (or inline \\fBcert\\fR and \\fBkey\\fR), \\fBclient_auth_type\\fR "
      "(NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
      "RequireAndVerifyClientCert) with \\fBclient_ca_file\\fR and \\fBclient_allowed_sans\\fR, "
      "\\fBmin_version\\fR (default TLS12) and \\fBmax_version\\fR (TLS10 to TLS13), \\fBcipher_suites\\fR "
      "(IANA names), \\fBcurve_preferences\\fR and \\fBprefer_server_cipher_suites\\fR. "
      "\\fBhttp_server_config\\fR adds the answer headers Strict\\-Transport\\-Security, "
      "Content\\-Security\\-Policy, X\\-Frame\\-Options, X\\-Content\\-Type\\-Options and X\\-XSS\\-Protection. "
      "\\fBbasic_auth_users\\fR maps user names to bcrypt hashes ($2y$, $2b$, $2a$, as \\fBhtpasswd \\-nB\\fR "
      "writes them) and asks every request for basic authentication. Relative paths are taken from the file's "
      "own folder.\n"
      ".PP\n"
      "An unknown key, a file that cannot be read, a key that does not match its certificate or a value out of its "
      "set ends the start with status 1 and a message naming the key and the file. While the program runs, the "
      "file and the files it names are checked for changes at most once a second: a renewed certificate, a "
      "changed key or a new or removed user takes effect for new connections and requests without a restart; a "
      "change that cannot be loaded is logged once and the configuration in force stays. A client that speaks "
      "plain HTTP to the TLS port gets status 400.\n";
}

// FILES.
void appendFiles(std::string& out) {
  // Supplies the log path below; the system paths that follow are fixed text with their hyphens
  // already escaped.
  const exporter::Config defaults;
  out += ".SH FILES\n";
  out += fmt::format(".TP\n\\fI{}\\fR\nThe configuration file read by default.\n", Roff(DefaultConfigPath()));
  out += fmt::format(".TP\n\\fI{}\\fR\nThe log file by default, with its older generations .1 to .4 beside it.\n",
                     Roff(defaults.Logging.LogPath));
  out +=
      ".TP\n\\fI/proc/sys/fs/file\\-nr\\fR\n"
      "Allocated and maximum file handles, read on every scrape (under \\fB\\-\\-path.procfs\\fR).\n"
      ".TP\n\\fI/proc/sys/\\fR\nThe kernel tunables named by the sysctl options.\n"
      ".TP\n\\fI/proc/net/stat/\\fR\nThe network cache statistics.\n"
      ".TP\n\\fI/etc/os\\-release\\fR, \\fI/usr/lib/os\\-release\\fR\nThe identity of the operating system.\n"
      ".TP\n\\fI/sys/fs/selinux\\fR, \\fI/etc/selinux/config\\fR\n"
      "The state of SELinux, together with the SELinux commands.\n"
      ".TP\n\\fI/usr/share/doc/mirebeck/examples/\\fR\n"
      "Prometheus alerting rules with their tests, and a Grafana dashboard, as the package installs them.\n";
}

// SIGNALS.
void appendSignals(std::string& out) {
  // Fixed text with no tie to the signal handling: a different grace period at shutdown, for
  // instance, has to be changed here too.
  out +=
      ".SH SIGNALS\n"
      ".TP\n\\fBSIGINT\\fR, \\fBSIGTERM\\fR\n"
      "Stop: no new connections are accepted, idle ones are closed, and requests in progress get up to one "
      "second to finish; then the program ends with status 0. Further signals while it stops are ignored.\n"
      ".TP\n\\fBSIGPIPE\\fR\n"
      "Ignored: a client that goes away ends only its own connection.\n"
      ".PP\n"
      "Other signals have their default effect; SIGHUP ends the program like any other process. A changed "
      "configuration file takes effect at the next start; the web configuration file is read again by itself "
      "when it changes.\n";
}

// EXIT STATUS.
void appendExitStatus(std::string& out) {
  // The statuses for printed answers and for a failed parse are the ones Answer passes to
  // std::exit in command_line.cpp; the two must agree.
  out +=
      ".SH EXIT STATUS\n"
      ".TP\n\\fB0\\fR\n"
      "Stopped by SIGINT or SIGTERM, or a help text or built\\-in answer was printed.\n"
      ".TP\n\\fB1\\fR\n"
      "The command line could not be parsed; the start failed (a log size that cannot be read, a metrics path "
      "or port that cannot be used, a web configuration file that cannot be loaded); or listening failed, for example "
      "because the address is in use. The "
      "reason is the last line on standard error.\n";
}

// EXAMPLES.
void appendExamples(std::string& out, const std::string& name) {
  out += ".SH EXAMPLES\n";
  out += fmt::format("Serve on the defaults, reading \\fI{}\\fR when it exists:\n", Roff(DefaultConfigPath()));
  // .EX and .EE enclose text whose line breaks are kept instead of being filled into a paragraph;
  // .RS and .RE indent it.
  out += fmt::format(".PP\n.RS\n.EX\n{}\n.EE\n.RE\n", name);
  out += ".PP\nAdd kernel tunables and a folder of text files:\n";
  // The \e at the line ends prints a backslash, so the reader sees a shell command continued over
  // several lines. A bare backslash there would make roff itself join the lines.
  out += fmt::format(
      ".PP\n.RS\n.EX\n{} \\e\n"
      "  \\-\\-collector.sysctl.include=vm.swappiness \\e\n"
      "  \\-\\-collector.sysctl.include=net.ipv4.tcp_rmem:min,default,max \\e\n"
      "  \\-\\-collector.textfile.directory=/var/lib/mirebeck/textfile\n"
      ".EE\n.RE\n",
      name);
  // The two spaces before level and max_size survive because filling is off, and YAML needs them
  // to nest the keys under log. The address is quoted because a bare [ would start a YAML list,
  // while the port stays unquoted because the integer reader takes only a plain scalar.
  out +=
      ".PP\nA configuration file that listens on the IPv6 loopback address and logs less:\n"
      ".PP\n.RS\n.EX\n"
      "log:\n"
      "  level: info\n"
      "  max_size: 50MiB\n"
      "address: \"[::1]\"\n"
      "port: 9126\n"
      ".EE\n.RE\n";
  // Port and path repeat the defaults of exporter::Config as fixed text, so a change there needs
  // one here.
  out +=
      ".PP\nLook at what a Prometheus server would get:\n"
      ".PP\n.RS\n.EX\n"
      "curl http://localhost:9126/metrics\n"
      ".EE\n.RE\n";
}

// SEE ALSO.
void appendSeeAlso(std::string& out) {
  // The bold ends before the section number, the usual form of a man page reference.
  out +=
      ".SH SEE ALSO\n"
      "\\fBprometheus\\fR(1), \\fBpromtool\\fR(1), \\fBsysctl\\fR(8), \\fBgetenforce\\fR(8)\n";
}

}  // namespace

std::string ManPage(std::string_view program, std::string_view version, std::int64_t date) {
  // Escaped once here and passed on in that form. A second pass would show the escapes: a-b
  // becomes a\-b, and escaping that again gives a\e\-b, which prints a backslash before the minus
  // sign.
  const std::string name = Roff(program);
  std::string out;

  // .TH has to come before the sections, since it sets up the page: title, manual section 1, date,
  // source and manual name. The quotes keep an argument with a space together, so "mirebeck 1.0.0"
  // is one source text.
  out += fmt::format(".TH {} 1 \"{}\" \"{} {}\" \"User Commands\"\n", name, version::FormatDate(date), name,
                     Roff(version));
  appendDescription(out, name);
  appendOptions(out);
  appendConfiguration(out);
  appendTls(out);
  appendFiles(out);
  appendSignals(out);
  appendExitStatus(out);
  appendExamples(out, name);
  appendSeeAlso(out);
  return out;
}

}  // namespace mirebeck::flags
