// Client for the host's time-series database: reads the connection and data-collection settings
// from config.ini, opens a connection through the chronolink library and closes it again.
//
// The three working methods catch every exception of the Exception family, log it through the
// package logger and answer with true or false (close with nothing). The database password is
// never written to the log: it appears in no message of this module; where a message quotes the
// text of an exception, every password the instance has used is masked in that text, as given,
// percent-encoded and escaped; a value that does not convert is named by its key only.
#include "runtime/prelude.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace lg::prelude;

// Names the methods read in the module's namespace at call time.
rt::LateName late_path, late_configparser, late_logger, late_get_conn, late_file;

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

// ---------------------------------------------------------------------------------------------
// Masking a secret in a text, over code points.

bool is_alnum(char32_t c) { return Py_UNICODE_ISALNUM((Py_UCS4)c); }

// Replaces every token occurrence of any of the forms by the mask, overlapping occurrences as
// one. An occurrence is a token unless it continues a run of letters or digits of the text: an
// alphanumeric first (last) character of the form must not follow (precede) another one, so a
// password "5" leaves "port 5432" alone.
std::u32string mask_tokens(const std::u32string &text, const std::vector<std::u32string> &forms) {
  std::vector<std::pair<std::size_t, std::size_t>> spans; // [begin, end)
  for (const std::u32string &f : forms) {
    if (f.empty())
      continue;
    for (std::size_t at = text.find(f); at != std::u32string::npos; at = text.find(f, at + 1)) {
      const std::size_t end = at + f.size();
      if (is_alnum(f.front()) && at > 0 && is_alnum(text[at - 1]))
        continue;
      if (is_alnum(f.back()) && end < text.size() && is_alnum(text[end]))
        continue;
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
// Small helpers over the C API

nb::object get_attr(nb::handle obj, const char *name) {
  return steal_or_throw(PyObject_GetAttrString(obj.ptr(), name));
}

void set_attr(nb::handle obj, const char *name, nb::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0)
    rt::raise_current();
}

std::u32string code_points(nb::handle str) {
  PyObject *s = str.ptr();
  const int kind = PyUnicode_KIND(s);
  const void *data = PyUnicode_DATA(s);
  std::u32string out((std::size_t)PyUnicode_GET_LENGTH(s), U'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = PyUnicode_READ(kind, data, (Py_ssize_t)i);
  return out;
}

nb::object from_code_points(const std::u32string &s) {
  return steal_or_throw(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size()));
}

// Concatenation of texts (Python str objects), for log messages.
nb::object join(std::initializer_list<nb::handle> parts) {
  nb::object out = rt::py_str("");
  for (nb::handle p : parts)
    out = steal_or_throw(PyUnicode_Concat(out.ptr(), p.ptr()));
  return out;
}

void log(const char *level, nb::handle message) { late_logger.get().attr(level)(message); }
void log(const char *level, const char *message) { log(level, rt::py_str(message)); }

// Runs body; an exception of the Exception family is handed to on_error as the exception
// object, anything else (interrupts, exit requests) passes through unchanged.
template <class Body, class OnError> nb::object guarded(Body &&body, OnError &&on_error) {
  try {
    return body();
  } catch (...) {
    rt::set_python_error_from_current_exception();
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc || !PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
      PyErr_SetRaisedException(exc);
      throw nb::python_error();
    }
    return on_error(nb::steal(exc));
  }
}

// Clears a pending Exception-family error; anything else (an interrupt) goes on.
void clear_ordinary_error() {
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception))
    throw nb::python_error();
  PyErr_Clear();
}

// ---------------------------------------------------------------------------------------------
// The passwords of an instance

// The passwords each instance has connected with, kept beside the instance (its attributes are
// the host's): {id(instance): [password, ...]}, an entry dropped when its instance goes away.
PyObject *used_passwords = nullptr; // kept for the life of the process

// The password of the instance's settings now, or None when there is none to hide. Never
// fails: a missing or odd tsdb_cfg simply gives nothing to mask.
nb::object current_password(nb::handle self) {
  nb::object pw = nb::none();
  PyObject *cfg = PyObject_GetAttrString(self.ptr(), "tsdb_cfg");
  if (cfg) {
    PyObject *v = PyMapping_Check(cfg) ? PyMapping_GetItemString(cfg, "password") : nullptr;
    if (v && PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) > 0)
      pw = nb::borrow(v);
    Py_XDECREF(v);
    Py_DECREF(cfg);
  }
  clear_ordinary_error();
  return pw;
}

// Adds the password of the settings now to the instance's used ones. Never fails: without
// the record, only the password of the settings now is masked.
void remember_password(nb::handle self) {
  nb::object pw = current_password(self);
  if (pw.is_none())
    return;
  try {
    if (!used_passwords)
      used_passwords = steal_or_throw(PyDict_New()).release().ptr();
    nb::object key = steal_or_throw(PyLong_FromVoidPtr(self.ptr()));
    PyObject *list = PyDict_GetItemWithError(used_passwords, key.ptr()); // borrowed
    if (!list) {
      if (PyErr_Occurred())
        rt::raise_current();
      nb::object fresh = steal_or_throw(PyList_New(0));
      rt::set_item(used_passwords, key, fresh);
      list = fresh.ptr();
      // weakref.finalize(self, used_passwords.pop, key, None)
      nb::object pop = get_attr(used_passwords, "pop");
      rt::ModuleSetup::import("weakref").attr("finalize")(self, pop, key, nb::none());
    }
    const int has = PySequence_Contains(list, pw.ptr());
    if (has < 0)
      rt::raise_current();
    if (!has && PyList_Append(list, pw.ptr()) < 0)
      rt::raise_current();
  } catch (nb::python_error &e) {
    e.restore();
    clear_ordinary_error();
  }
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
  auto add_repr = [&](PyObject *repr, std::size_t prefix) {
    if (!repr)
      return clear_ordinary_error();
    std::u32string r = code_points(nb::steal(repr));
    if (r.size() >= prefix + 1)
      add(r.substr(prefix, r.size() - prefix - 1));
  };
  add(code_points(pw));
  add_repr(PyObject_Repr(pw.ptr()), 1);
  add_repr(PyObject_ASCII(pw.ptr()), 1);
  Py_ssize_t n = 0;
  if (const char *p = PyUnicode_AsUTF8AndSize(pw.ptr(), &n)) {
    const std::string_view utf8(p, (std::size_t)n);
    for (std::string_view safe : {"", "/"})
      for (bool plus : {false, true})
        add(percent_encoded(utf8, safe, plus));
    PyObject *bytes = PyBytes_FromStringAndSize(p, n);
    if (bytes) {
      add_repr(PyObject_Repr(bytes), 2);
      Py_DECREF(bytes);
    }
  }
  clear_ordinary_error();
}

// The passwords of the settings now and those the instance has connected with, in all forms.
std::vector<std::u32string> password_forms(nb::handle self) {
  std::vector<std::u32string> forms;
  nb::object now = current_password(self);
  if (!now.is_none())
    add_forms(now, forms);
  if (used_passwords) {
    nb::object key = steal_or_throw(PyLong_FromVoidPtr(self.ptr()));
    if (PyObject *list = PyDict_GetItemWithError(used_passwords, key.ptr()))
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
        add_forms(PyList_GET_ITEM(list, i), forms);
    clear_ordinary_error();
  }
  return forms;
}

// The text of an exception for a log line, with the instance's passwords masked. An exception
// whose str() fails is named by its kind, as a traceback shows it.
nb::object safe_text(nb::handle exc, nb::handle self) {
  PyObject *s = PyObject_Str(exc.ptr());
  if (!s) {
    clear_ordinary_error();
    nb::object kind = steal_or_throw(PyType_GetName(Py_TYPE(exc.ptr())));
    return join({kind, rt::py_str(": <exception str() failed>")});
  }
  nb::object text = nb::steal(s);
  const std::vector<std::u32string> forms = password_forms(self);
  if (forms.empty())
    return text;
  return from_code_points(mask_tokens(code_points(text), forms));
}

// ---------------------------------------------------------------------------------------------
// TSDBclient

// TSDBclient(base_dir=None): base_dir resolved (the folder above the package folder when none
// is given); no connection yet.
nb::object tsdb_init(FunctionObject &, Args a) {
  nb::handle self = a[0], base_dir = a[1];
  nb::object resolved;
  if (base_dir.is_none()) {
    nb::object file = late_path.get()(late_file.get());
    resolved = get_attr(get_attr(file.attr("resolve")(), "parent"), "parent");
  } else {
    resolved = base_dir.attr("resolve")();
  }
  set_attr(self, "base_dir", resolved);
  set_attr(self, "tsdb_conn", nb::none());
  return nb::none();
}

// What each getter's conversion expects, for the message of a value that does not convert.
const char *expected_by(std::string_view getter) {
  if (getter == "getint")
    return "an integer";
  if (getter == "getfloat")
    return "a number";
  if (getter == "getboolean")
    return "a boolean";
  return "text";
}

// Reads one value with its getter and fallback. The parser's own errors go on as they are; any
// other failure (a value that does not convert) becomes a ValueError that names the key only:
// the conversion's own text quotes the value, which interpolation can make the password.
nb::object read_value(nb::handle config, const char *getter, const char *section, const char *key,
                      nb::handle fallback) {
  try {
    return config.attr(getter)(section, key, nb::arg("fallback") = fallback);
  } catch (nb::python_error &e) {
    nb::object parser_error = get_attr(late_configparser.get(), "Error");
    if (!e.matches(PyExc_Exception) || e.matches(parser_error))
      throw;
    rt::raise(PyExc_ValueError, "value of '%s' is not %s", key, expected_by(getter));
  }
}

nb::object load_config(FunctionObject &, Args a) {
  nb::handle self = a[0];
  return guarded(
      [&]() -> nb::object {
        nb::object config_path = steal_or_throw(
            PyNumber_TrueDivide(get_attr(self, "base_dir").ptr(), rt::py_str(kConfigName).ptr()));
        if (!truth(config_path.attr("is_file")())) {
          log("error", join({rt::py_str("Configuration file not found: "), str_of(config_path)}));
          return rt::py_bool(false);
        }
        nb::object config = late_configparser.get().attr("ConfigParser")();
        config.attr("read")(config_path, nb::arg("encoding") = "utf-8");
        if (!truth(config.attr("has_section")(kConnSection))) {
          log("error", "Missing [TSDBConnection] section in config file");
          return rt::py_bool(false);
        }
        // All six connection values first: the settings are replaced only as a whole.
        nb::object cfg = new_dict();
        auto put = [&](const char *key, const char *getter, nb::handle fallback) {
          nb::object v = read_value(config, getter, kConnSection, key, fallback);
          if (PyDict_SetItemString(cfg.ptr(), key, v.ptr()) < 0)
            rt::raise_current();
        };
        put("host", "get", rt::py_str(kHostFallback));
        put("port", "getint", rt::py_int(kPortFallback));
        put("user", "get", rt::py_str(kUserFallback));
        put("password", "get", rt::py_str(kPasswordFallback));
        put("dbname", "get", rt::py_str(kDbnameFallback));
        put("autocommit", "getboolean", rt::py_bool(kAutocommitFallback));
        set_attr(self, "tsdb_cfg", cfg);
        set_attr(self, "collection_interval",
                 read_value(config, "getfloat", kCollectorSection, "collection_interval",
                            rt::py_float(kIntervalFallback)));
        set_attr(self, "batch_size",
                 read_value(config, "getint", kCollectorSection, "batch_size",
                            rt::py_int(kBatchFallback)));
        return rt::py_bool(true);
      },
      [&](nb::object exc) -> nb::object {
        // The parser's own errors quote the offending line or value, which may be the
        // password: only their kind is logged.
        nb::object parser_error = get_attr(late_configparser.get(), "Error");
        int own = PyObject_IsInstance(exc.ptr(), parser_error.ptr());
        if (own < 0)
          rt::raise_current();
        nb::object detail =
            own ? steal_or_throw(PyType_GetName(Py_TYPE(exc.ptr()))) : safe_text(exc, self);
        log("error", join({rt::py_str("Error loading config: "), detail}));
        return rt::py_bool(false);
      });
}

nb::object connect_tsdb(FunctionObject &, Args a) {
  nb::handle self = a[0];
  return guarded(
      [&]() -> nb::object {
        // get_conn(**self.tsdb_cfg)
        nb::object cfg = get_attr(self, "tsdb_cfg");
        nb::object kwargs = new_dict();
        if (PyDict_Update(kwargs.ptr(), cfg.ptr()) < 0)
          rt::raise_current();
        remember_password(self);
        nb::object conn = call(late_get_conn.get(), {}, kwargs);
        set_attr(self, "tsdb_conn", conn);
        if (!truth(get_attr(self, "tsdb_conn"))) {
          log("error", "Failed to connect to TSDB");
          return rt::py_bool(false);
        }
        nb::object now = get_attr(self, "tsdb_cfg");
        log("info",
            join({rt::py_str("Test Connect to TSDB database: "), str_of(get_item(now, "host")),
                  rt::py_str(":"), str_of(get_item(now, "port")), rt::py_str("/"),
                  str_of(get_item(now, "dbname")), rt::py_str(" Successful.")}));
        return rt::py_bool(true);
      },
      [&](nb::object exc) -> nb::object {
        set_attr(self, "tsdb_conn", nb::none());
        log("error", join({rt::py_str("Failed to connect to TSDB: "), safe_text(exc, self)}));
        return rt::py_bool(false);
      });
}

nb::object close(FunctionObject &, Args a) {
  nb::handle self = a[0];
  if (!truth(get_attr(self, "tsdb_conn")))
    return nb::none();
  try {
    guarded(
        [&]() -> nb::object {
          get_attr(self, "tsdb_conn").attr("close")();
          log("info", "TSDB connection closed.");
          return nb::none();
        },
        [&](nb::object exc) -> nb::object {
          log("error", join({rt::py_str("Error closing connection: "), safe_text(exc, self)}));
          return nb::none();
        });
  } catch (...) {
    // The connection is dropped also when an interrupt passes through.
    rt::set_python_error_from_current_exception();
    PyObject *exc = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(self.ptr(), "tsdb_conn", Py_None) < 0)
      PyErr_Clear();
    PyErr_SetRaisedException(exc);
    throw nb::python_error();
  }
  set_attr(self, "tsdb_conn", nb::none());
  return nb::none();
}

// The plain class TSDBclient, made as a Python class whose methods are runtime functions.
nb::object make_client_class(rt::ModuleSetup &mod) {
  nb::handle module_name = mod.name();
  auto method = [&](rt::FunctionSpec spec) {
    return rt::make_function(std::move(spec), module_name);
  };
  nb::object ns = new_dict();
  auto put = [&](const char *key, nb::handle value) {
    if (PyDict_SetItemString(ns.ptr(), key, value.ptr()) < 0)
      rt::raise_current();
  };
  put("__module__", module_name);
  put("__qualname__", rt::py_str("TSDBclient"));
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
  nb::object bases = steal_or_throw(PyTuple_New(0));
  return steal_or_throw(
      PyObject_CallFunction((PyObject *)&PyType_Type, "sOO", "TSDBclient", bases.ptr(), ns.ptr()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Module load steps, in the order of the module's namespace.

NB_MODULE(store_client, m) {
  rt::ModuleSetup mod(m);
  mod.bind_from("pathlib", {"Path"});
  mod.bind_import("configparser", "configparser");
  nb::object logging = mod.bind_import("logging", "logging");
  mod.bind_from("chronolink.conn", {"list_tsdb_database", "get_conn"});
  mod.bind_from("chronolink.tag", {"TagInfo", "get_tag", "insert_new_tag", "update_tag_fields"});
  mod.bind("logger", logging.attr("getLogger")("kx4.loopguard"));
  mod.bind("TSDBclient", make_client_class(mod));

  mod.late(late_path, "Path");
  mod.late(late_configparser, "configparser");
  mod.late(late_logger, "logger");
  mod.late(late_get_conn, "get_conn");
  mod.late(late_file, "__file__");
}
