// Client for the host's time-series database: reads the connection and data-collection settings
// from config.ini, opens a connection through the chronolink library and closes it again.
//
// The three working methods catch every exception of the Exception family, log it through the
// package logger and answer with true or false (close with nothing). The database password is
// never written to the log: it appears in no message of this module; where a message quotes the
// text of an exception, every password the instance has used is masked in that text, as given,
// percent-encoded and escaped; the text of a value that does not convert also has the password
// and the user name of the config being read masked, wherever they stand in the value
// (interpolation may put them there).
#include "numeric/pool.hpp"
#include "runtime/prelude.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;
using namespace nb::literals;

// ---------------------------------------------------------------------------------------------
// Constants and algorithms

constexpr const char *kConfigName = "config.ini";
constexpr const char *kConnSection = "TSDBConnection";
constexpr const char *kCollectorSection = "DataCollector";
constexpr std::u32string_view kMask = U"******";

// Fallbacks of the settings, read when a key (or the collector section) is missing.
constexpr const char *kHostFallback = "localhost";
constexpr long kPortFallback = 5432;
constexpr const char *kUserFallback = "postgres";
constexpr const char *kPasswordFallback = ""; // no password
constexpr const char *kDbnameFallback = "tsdb_default";
constexpr bool kAutocommitFallback = false;
constexpr double kIntervalFallback = 1.0;
constexpr long kBatchFallback = 200;

// Masking a secret in a text, over code points.

enum class Occurrences { tokens, all };

// Replaces every token occurrence (or every occurrence) of any of the forms by the mask,
// overlapping occurrences as one. An occurrence is a token unless it continues a run of letters
// or digits of the text: an alphanumeric first (last) character of the form must not follow
// (precede) another one, so a password "5" leaves "port 5432" alone.
std::u32string mask_tokens(const std::u32string &text, const std::vector<std::u32string> &forms,
                           Occurrences which = Occurrences::tokens) {
  num::pooled_vector<std::pair<std::size_t, std::size_t>> spans; // [begin, end)
  for (const std::u32string &f : forms) {
    if (f.empty())
      continue;
    for (std::size_t at = text.find(f); at != std::u32string::npos; at = text.find(f, at + 1)) {
      const std::size_t end = at + f.size();
      if (which == Occurrences::tokens) {
        if (rt::is_alnum(f.front()) && at > 0 && rt::is_alnum(text[at - 1]))
          continue;
        if (rt::is_alnum(f.back()) && end < text.size() && rt::is_alnum(text[end]))
          continue;
      }
      spans.emplace_back(at, end);
    }
  }
  if (spans.empty())
    return text;
  std::sort(spans.begin(), spans.end());
  std::u32string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t begin = spans[i].first, end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i)
      end = std::max(end, spans[i].second);
    out.append(text, from, begin - from).append(kMask);
    from = end;
  }
  out.append(text, from, std::u32string::npos);
  return out;
}

// Percent-encoding of UTF-8 bytes as urllib.parse.quote (plus = false) and quote_plus (plus =
// true) write it: letters, digits, "_.-~" and the extra safe characters stay; with plus, a
// blank becomes "+".
std::u32string percent_encoded(std::string_view utf8, std::string_view safe, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u32string out;
  for (unsigned char c : utf8) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '.' || c == '-' || c == '~' ||
                      (c < 0x80 && safe.find((char)c) != std::string_view::npos);
    if (kept)
      out.push_back(c);
    else if (plus && c == ' ')
      out.push_back(U'+');
    else
      out.append({U'%', (char32_t)kHex[c >> 4], (char32_t)kHex[c & 15]});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Python surface

// Names the methods read in the module's namespace at call time.
rt::LateName late_path, late_configparser, late_logger, late_get_conn, late_file;

using rt::code_points;

nb::object from_code_points(const std::u32string &s) { return rt::str_of(s); }

// Concatenation of texts (Python str objects), for log messages.
nb::object join(std::initializer_list<nb::handle> parts) {
  nb::list list;
  for (nb::handle p : parts)
    list.append(p);
  return nb::str("").attr("join")(list);
}

// The host's handlers, host code.
void log(const char *level, nb::handle message) {
  nb::object logger = late_logger.get();
  const rt::HostCall host;
  logger.attr(level)(message);
}
void log(const char *level, const char *message) { log(level, nb::str(message)); }

// The Python error of the C++ exception in flight (call in a catch), taken out of the error
// indicator.
nb::python_error current_error() {
  rt::set_python_error_from_current_exception();
  return nb::python_error();
}

// Runs body; an exception of the Exception family is handed to on_error as the exception
// object, anything else (interrupts, exit requests) passes through unchanged.
template <class Body, class OnError> nb::object guarded(Body &&body, OnError &&on_error) {
  try {
    return body();
  } catch (...) {
    nb::python_error e = current_error();
    if (!e.matches(PyExc_Exception))
      throw e;
    return on_error(nb::borrow(e.value()));
  }
}

// Runs f; an Exception-family failure is dropped, anything else (an interrupt) goes on.
template <class F> void or_nothing(F &&f) {
  try {
    f();
  } catch (nb::python_error &e) {
    if (!e.matches(PyExc_Exception))
      throw;
  }
}

// --- The passwords of an instance

// The passwords each instance has connected with, kept beside the instance (its attributes are
// the host's): {id(instance): [password, ...]}, an entry dropped when its instance goes away.
nb::handle used_passwords; // a dict, kept for the life of the process

nb::object instance_key(nb::handle self) { return nb::int_((std::uintptr_t)self.ptr()); }

// The password of the instance's settings now, or None when there is none to hide. Never
// fails: a missing or odd tsdb_cfg simply gives nothing to mask.
nb::object current_password(nb::handle self) {
  nb::object pw = nb::none();
  or_nothing([&] {
    nb::object cfg = self.attr("tsdb_cfg");
    if (!nb::isinstance<nb::mapping>(cfg))
      return;
    nb::object v = cfg["password"];
    if (nb::isinstance<nb::str>(v) && nb::len(v) > 0)
      pw = v;
  });
  return pw;
}

// Adds the password of the settings now to the instance's used ones. Never fails: without
// the record, only the password of the settings now is masked.
void remember_password(nb::handle self) {
  nb::object pw = current_password(self);
  if (pw.is_none())
    return;
  or_nothing([&] {
    if (!used_passwords.is_valid())
      used_passwords = nb::dict().release();
    nb::dict used = nb::borrow<nb::dict>(used_passwords);
    nb::object key = instance_key(self);
    if (!used.contains(key)) {
      used[key] = nb::list();
      // weakref.finalize(self, used_passwords.pop, key, None)
      rt::ModuleSetup::import("weakref").attr("finalize")(self, used.attr("pop"), key, nb::none());
    }
    nb::list list = nb::borrow<nb::list>(used[key]);
    if (!truth(list.attr("__contains__")(pw)))
      list.append(pw);
  });
}

// Every form in which a library's text may carry one password: as given; percent-encoded as a
// connection URL carries it (quote and quote_plus, with "/" kept or encoded); escaped as repr()
// and ascii() write it, also of its UTF-8 bytes.
void add_forms(nb::handle pw, std::vector<std::u32string> &forms) {
  auto add = [&](std::u32string f) {
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end())
      forms.push_back(std::move(f));
  };
  // Inside of a repr: the text without its quotes (and the b prefix of bytes).
  auto add_repr = [&](auto make_repr, std::size_t prefix) {
    or_nothing([&] {
      std::u32string r = code_points(make_repr());
      if (r.size() >= prefix + 1)
        add(r.substr(prefix, r.size() - prefix - 1));
    });
  };
  add(code_points(pw));
  add_repr([&] { return nb::repr(pw); }, 1);
  add_repr([&] { return nb::builtins()["ascii"](pw); }, 1);
  or_nothing([&] {
    nb::bytes bytes = nb::borrow<nb::bytes>(pw.attr("encode")("utf-8"));
    const std::string_view utf8(bytes.c_str(), bytes.size());
    for (std::string_view safe : {"", "/"})
      for (bool plus : {false, true})
        add(percent_encoded(utf8, safe, plus));
    add_repr([&] { return nb::repr(bytes); }, 2);
  });
}

// The passwords of the settings now and those the instance has connected with, in all forms.
std::vector<std::u32string> password_forms(nb::handle self) {
  std::vector<std::u32string> forms;
  nb::object now = current_password(self);
  if (!now.is_none())
    add_forms(now, forms);
  if (used_passwords.is_valid())
    or_nothing([&] {
      nb::dict used = nb::borrow<nb::dict>(used_passwords);
      nb::object key = instance_key(self);
      if (used.contains(key))
        for (nb::handle p : nb::object(used[key]))
          add_forms(p, forms);
    });
  return forms;
}

// A value of config.ini that failed to convert: the parser that read it, its section and key.
struct FailedRead {
  rt::Reached config{nb::none(), true};
  const char *section = nullptr, *key = nullptr;
};

// A secret the parser holds (its password or user name): its value as read (raw when its
// interpolation fails); None when there is none. Never fails.
nb::object config_secret(const rt::Reached &config, const char *key) {
  nb::object secret = nb::none();
  for (bool raw : {false, true}) {
    or_nothing([&] {
      nb::object v =
          config.attr("get")(kConnSection, key, "raw"_a = raw, "fallback"_a = "").object();
      if (nb::isinstance<nb::str>(v) && nb::len(v) > 0)
        secret = v;
    });
    if (!secret.is_none())
      break;
  }
  return secret;
}

// The conversion's text with the config's secrets masked in the value that failed, as
// interpolation left it: the value (as the conversion quotes it, and as it is) is replaced by
// itself with every occurrence of each secret masked, within words too, since the value is the
// config's own text (interpolation may have joined a secret to other text).
nb::object mask_value(nb::object text, const FailedRead &failed,
                      const std::vector<nb::object> &secrets) {
  or_nothing([&] {
    nb::object value = failed.config.attr("get")(failed.section, failed.key).object();
    if (!nb::isinstance<nb::str>(value))
      return;
    std::vector<std::u32string> inside;
    for (const nb::object &secret : secrets)
      if (truth(value.attr("__contains__")(secret)))
        inside.push_back(code_points(secret));
    if (inside.empty())
      return;
    nb::object masked = from_code_points(mask_tokens(code_points(value), inside, Occurrences::all));
    text = text.attr("replace")(nb::repr(value), nb::repr(masked));
    text = text.attr("replace")(value, masked);
  });
  return text;
}

// The text of an exception for a log line, with the instance's passwords masked, and for a
// value of config.ini that failed to convert also the password and the user name that config
// holds (the user name only within that value: no message names the user). An exception whose
// str() fails is named by its kind, as a traceback shows it.
nb::object safe_text(nb::handle exc, nb::handle self, const FailedRead *failed = nullptr) {
  nb::object text;
  or_nothing([&] { text = nb::str(exc); });
  if (!text.is_valid())
    return join({nb::object(exc.type().attr("__name__")), nb::str(": <exception str() failed>")});
  std::vector<std::u32string> forms = password_forms(self);
  if (failed && failed->key) {
    nb::object pw = config_secret(failed->config, "password");
    nb::object user = config_secret(failed->config, "user");
    std::vector<nb::object> secrets;
    for (const nb::object &secret : {pw, user})
      if (!secret.is_none())
        secrets.push_back(secret);
    text = mask_value(text, *failed, secrets);
    if (!pw.is_none())
      add_forms(pw, forms);
  }
  if (forms.empty())
    return text;
  return from_code_points(mask_tokens(code_points(text), forms));
}

// --- TSDBclient

// TSDBclient(base_dir=None): base_dir resolved (the folder above the package folder when none
// is given); no connection yet.
nb::object tsdb_init(FunctionObject &, Args a) {
  nb::handle self = a[0], base_dir = a[1];
  nb::object resolved;
  if (base_dir.is_none()) {
    const rt::Reached file = late_path.reach()(late_file.get());
    resolved = file.attr("resolve")().attr("parent").attr("parent").object();
  } else {
    resolved = rt::host_object(base_dir).attr("resolve")().object();
  }
  nb::setattr(self, "base_dir", resolved);
  nb::setattr(self, "tsdb_conn", nb::none());
  return nb::none();
}

// Reads one value with its getter and fallback. A failure other than the parser's own (a value
// that does not convert) is noted in `failed` and goes on as it is: its text, the conversion's
// own, may quote the value, and the log line masks what interpolation put into it.
nb::object read_value(const rt::Reached &config, const char *getter, const char *section,
                      const char *key, nb::handle fallback, FailedRead &failed) {
  try {
    return config.attr(getter)(section, key, "fallback"_a = fallback).object();
  } catch (nb::python_error &e) {
    if (e.matches(PyExc_Exception) && !e.matches(late_configparser.attr("Error").object())) {
      failed.config = config;
      failed.section = section;
      failed.key = key;
    }
    throw;
  }
}

nb::object load_config(FunctionObject &, Args a) {
  nb::handle self = a[0];
  FailedRead failed;
  return guarded(
      [&]() -> nb::object {
        nb::object config_path = self.attr("base_dir") / nb::str(kConfigName);
        // base_dir is the host's (given, or set on the instance): its path methods are host code.
        if (!truth(rt::host_object(config_path).attr("is_file")().object())) {
          log("error", join({nb::str("Configuration file not found: "), nb::str(config_path)}));
          return nb::bool_(false);
        }
        const rt::Reached config = late_configparser.attr("ConfigParser")();
        config.attr("read")(config_path, "encoding"_a = "utf-8");
        if (!truth(config.attr("has_section")(kConnSection).object())) {
          log("error", "Missing [TSDBConnection] section in config file");
          return nb::bool_(false);
        }
        // All six connection values first: the settings are replaced only as a whole.
        nb::dict cfg;
        auto put = [&](const char *key, const char *getter, nb::handle fallback) {
          cfg[key] = read_value(config, getter, kConnSection, key, fallback, failed);
        };
        put("host", "get", nb::str(kHostFallback));
        put("port", "getint", nb::int_(kPortFallback));
        put("user", "get", nb::str(kUserFallback));
        put("password", "get", nb::str(kPasswordFallback));
        put("dbname", "get", nb::str(kDbnameFallback));
        put("autocommit", "getboolean", nb::bool_(kAutocommitFallback));
        nb::setattr(self, "tsdb_cfg", cfg);
        nb::setattr(self, "collection_interval",
                    read_value(config, "getfloat", kCollectorSection, "collection_interval",
                               nb::float_(kIntervalFallback), failed));
        nb::setattr(self, "batch_size",
                    read_value(config, "getint", kCollectorSection, "batch_size",
                               nb::int_(kBatchFallback), failed));
        return nb::bool_(true);
      },
      [&](nb::object exc) -> nb::object {
        // The parser's own errors quote the offending line or value, which may be the
        // password: only their kind is logged.
        nb::object parser_error = late_configparser.attr("Error").object();
        nb::object detail = nb::isinstance(exc, parser_error)
                                ? nb::object(exc.type().attr("__name__"))
                                : safe_text(exc, self, &failed);
        log("error", join({nb::str("Error loading config: "), detail}));
        return nb::bool_(false);
      });
}

nb::object connect_tsdb(FunctionObject &, Args a) {
  nb::handle self = a[0];
  return guarded(
      [&]() -> nb::object {
        // get_conn(**self.tsdb_cfg)
        nb::dict kwargs;
        kwargs.update(self.attr("tsdb_cfg"));
        remember_password(self);
        nb::object conn;
        {
          const rt::HostCall host; // the host's client library
          conn = late_get_conn.call_object(**kwargs);
        }
        nb::setattr(self, "tsdb_conn", conn);
        if (!truth(self.attr("tsdb_conn"))) {
          log("error", "Failed to connect to TSDB");
          return nb::bool_(false);
        }
        nb::object now = self.attr("tsdb_cfg");
        log("info",
            join({nb::str("Test Connect to TSDB database: "), nb::str(nb::object(now["host"])),
                  nb::str(":"), nb::str(nb::object(now["port"])), nb::str("/"),
                  nb::str(nb::object(now["dbname"])), nb::str(" Successful.")}));
        return nb::bool_(true);
      },
      [&](nb::object exc) -> nb::object {
        nb::setattr(self, "tsdb_conn", nb::none());
        log("error", join({nb::str("Failed to connect to TSDB: "), safe_text(exc, self)}));
        return nb::bool_(false);
      });
}

nb::object close(FunctionObject &, Args a) {
  nb::handle self = a[0];
  if (!truth(self.attr("tsdb_conn")))
    return nb::none();
  try {
    guarded(
        [&]() -> nb::object {
          nb::object close = self.attr("tsdb_conn").attr("close");
          {
            const rt::HostCall host; // the host's client library
            close();
          }
          log("info", "TSDB connection closed.");
          return nb::none();
        },
        [&](nb::object exc) -> nb::object {
          log("error", join({nb::str("Error closing connection: "), safe_text(exc, self)}));
          return nb::none();
        });
  } catch (...) {
    // The connection is dropped also when an interrupt passes through.
    nb::python_error e = current_error();
    try {
      nb::setattr(self, "tsdb_conn", nb::none());
    } catch (nb::python_error &) {
    }
    throw e;
  }
  nb::setattr(self, "tsdb_conn", nb::none());
  return nb::none();
}

// The plain class TSDBclient, type("TSDBclient", (), namespace), its methods runtime functions.
nb::object make_client_class(rt::ModuleSetup &mod) {
  nb::handle module_name = mod.name();
  auto method = [&](rt::FunctionSpec spec) {
    return rt::make_function(std::move(spec), module_name);
  };
  nb::dict ns;
  auto put = [&](const char *key, nb::handle value) { ns[key] = value; };
  put("__module__", module_name);
  put("__qualname__", nb::str("TSDBclient"));
  put("__init__", method({.name = "__init__",
                          .params = {Param("self"), Param("base_dir", nb::none()).ann("Path")},
                          .body = tsdb_init,
                          .qualname = "TSDBclient.__init__"}));
  put("load_config", method({.name = "load_config",
                             .params = {Param("self")},
                             .body = load_config,
                             .doc = "加载配置文件",
                             .return_annotation = "bool",
                             .qualname = "TSDBclient.load_config"}));
  put("connect_tsdb", method({.name = "connect_tsdb",
                              .params = {Param("self")},
                              .body = connect_tsdb,
                              .doc = "连接TSDB数据库",
                              .return_annotation = "bool",
                              .qualname = "TSDBclient.connect_tsdb"}));
  put("close", method({.name = "close",
                       .params = {Param("self")},
                       .body = close,
                       .doc = "关闭连接",
                       .qualname = "TSDBclient.close"}));
  nb::handle type((PyObject *)&PyType_Type);
  return type("TSDBclient", nb::tuple(), ns);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(store_client, m) {
  rt::ModuleSetup mod(m);
  mod.bind_from("pathlib", {{"Path", late_path}});
  mod.bind_import("configparser", "configparser", &late_configparser);
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind_from("chronolink.conn", {"list_tsdb_database", {"get_conn", late_get_conn}});
  mod.bind_from("chronolink.tag", {"TagInfo", "get_tag", "insert_new_tag", "update_tag_fields"});
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"), &late_logger);
  mod.bind("TSDBclient", make_client_class(mod));

  // Set by the import system, not by a step of the load.
  mod.late(late_file, "__file__");
}
