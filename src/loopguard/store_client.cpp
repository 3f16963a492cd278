// Client for the host's time-series database: reads the connection and data-collection settings
// from config.ini, opens a connection through the chronolink library and closes it again.
//
// The three working methods catch every exception of the Exception family, log it through the
// package logger and answer with true or false (close with nothing). The database password is
// never written to the log: it appears in no message of this module, and where a message quotes
// the text of an exception raised by the library, the password is masked in that text.
#include "runtime/prelude.hpp"

#include <string>
#include <utility>

namespace {

using namespace lg::prelude;

// Names the methods read in the module's namespace at call time.
rt::LateName late_path, late_configparser, late_logger, late_get_conn, late_file;

constexpr const char *kConfigName = "config.ini";
constexpr const char *kConnSection = "TSDBConnection";
constexpr const char *kCollectorSection = "DataCollector";
constexpr const char *kMask = "******";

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
// Small helpers over the C API

nb::object get_attr(nb::handle obj, const char *name) {
  return steal_or_throw(PyObject_GetAttrString(obj.ptr(), name));
}

void set_attr(nb::handle obj, const char *name, nb::handle value) {
  if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0)
    rt::raise_current();
}

// str(obj), as the interpreter renders it for display.
std::string text_of(nb::handle obj) {
  nb::object s = steal_or_throw(PyObject_Str(obj.ptr()));
  Py_ssize_t n = 0;
  const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p)
    rt::raise_current();
  return std::string(p, (std::size_t)n);
}

void log(const char *level, const std::string &message) {
  late_logger.get().attr(level)(rt::py_str(message));
}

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

// The password of the instance's settings, or empty when there is none to hide. Never fails:
// a missing or odd tsdb_cfg simply gives nothing to mask.
std::string password_of(nb::handle self) {
  std::string pw;
  PyObject *cfg = PyObject_GetAttrString(self.ptr(), "tsdb_cfg");
  if (cfg) {
    PyObject *v = PyMapping_Check(cfg) ? PyMapping_GetItemString(cfg, "password") : nullptr;
    if (v && PyUnicode_Check(v)) {
      Py_ssize_t n = 0;
      if (const char *p = PyUnicode_AsUTF8AndSize(v, &n))
        pw.assign(p, (std::size_t)n);
    }
    Py_XDECREF(v);
    Py_DECREF(cfg);
  }
  PyErr_Clear();
  return pw;
}

// The exception's text with every occurrence of the password masked: a library may quote its
// connection string in an error.
std::string safe_text(nb::handle exc, nb::handle self) {
  std::string text = text_of(exc);
  const std::string pw = password_of(self);
  if (pw.empty())
    return text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(pw, from)) != std::string::npos; from = at + pw.size())
    out.append(text, from, at - from).append(kMask);
  out.append(text, from, std::string::npos);
  return out;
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

// Reads one value with its getter and fallback.
nb::object read_value(nb::handle config, const char *getter, const char *section, const char *key,
                      nb::handle fallback) {
  return config.attr(getter)(section, key, nb::arg("fallback") = fallback);
}

nb::object load_config(FunctionObject &, Args a) {
  nb::handle self = a[0];
  return guarded(
      [&]() -> nb::object {
        nb::object config_path = steal_or_throw(
            PyNumber_TrueDivide(get_attr(self, "base_dir").ptr(), rt::py_str(kConfigName).ptr()));
        if (!truth(config_path.attr("is_file")())) {
          log("error", "Configuration file not found: " + text_of(config_path));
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
        std::string detail;
        if (own) {
          nb::object kind = steal_or_throw(PyType_GetName(Py_TYPE(exc.ptr())));
          detail = text_of(kind);
        } else {
          detail = text_of(exc);
        }
        log("error", "Error loading config: " + detail);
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
        nb::object conn = call(late_get_conn.get(), {}, kwargs);
        set_attr(self, "tsdb_conn", conn);
        if (!truth(get_attr(self, "tsdb_conn"))) {
          log("error", "Failed to connect to TSDB");
          return rt::py_bool(false);
        }
        nb::object now = get_attr(self, "tsdb_cfg");
        log("info", "Test Connect to TSDB database: " + text_of(get_item(now, "host")) + ":" +
                        text_of(get_item(now, "port")) + "/" + text_of(get_item(now, "dbname")) +
                        " Successful.");
        return rt::py_bool(true);
      },
      [&](nb::object exc) -> nb::object {
        set_attr(self, "tsdb_conn", nb::none());
        log("error", "Failed to connect to TSDB: " + safe_text(exc, self));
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
          log("error", "Error closing connection: " + safe_text(exc, self));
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

  late_path.init(m, "Path");
  late_configparser.init(m, "configparser");
  late_logger.init(m, "logger");
  late_get_conn.init(m, "get_conn");
  late_file.init(m, "__file__");
}
