// The typed failures of the whole system. Every error carries kind(), the short type name shown
// in user-facing issue lines and stored in archives ("ValueError", "OSError", ...), and where it
// was thrown, so that a run diagnostic can name the type and its frame.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

// Where an error was thrown. Our own small type on the compiler builtins, because the clang that
// builds the fuzz targets cannot compile SourceLocation with this standard library.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.line_ = line;
    here.function_ = function;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, SourceLocation where = SourceLocation::current())
      : std::runtime_error(message), where_(where) {}

  // The short type name, e.g. "ValueError"; stored in archives for failed photos: keep stable.
  virtual std::string_view kind() const noexcept = 0;
  // The dotted type name of run diagnostics: "velmora.<folder>.<Type>".
  virtual std::string_view type_name() const noexcept = 0;
  const SourceLocation& where() const noexcept { return where_; }

 private:
  SourceLocation where_;
};

#define VELMORA_ERROR_TYPE(Type, Base, Kind, Folder)                                             \
  class Type : public Base {                                                                     \
   public:                                                                                       \
    explicit Type(const std::string& message, SourceLocation where = SourceLocation::current())  \
        : Base(message, where) {}                                                                \
    std::string_view kind() const noexcept override { return Kind; }                             \
    std::string_view type_name() const noexcept override { return "velmora." Folder "." #Type; } \
  };

// Bad values and refusals with fixed messages ("Invalid job transition",
// "unsupported_media_origin").
VELMORA_ERROR_TYPE(ValueError, Error, "ValueError", "core")
// File and network failures of photo fetches; the kind "OSError" is stored in archives.
VELMORA_ERROR_TYPE(IOError, Error, "OSError", "core")
// A write that found the disk (or the quota) full: "磁盘空间不足，无法写入 {path}", a message
// the user is shown as it is. Its kind stays "OSError", as stored for any file failure.
VELMORA_ERROR_TYPE(DiskFull, IOError, "OSError", "core")
// A slot id (or another key) without a row.
VELMORA_ERROR_TYPE(LookupError, Error, "LookupError", "core")
// A service item that is not the shape a parser reads; deliberately not caught by phase wrappers.
VELMORA_ERROR_TYPE(TypeError, Error, "TypeError", "core")
// An export destination that already exists.
VELMORA_ERROR_TYPE(FileExistsError, Error, "FileExistsError", "core")
// Ends a run early (stop, time or request budget); derives from none of the kinds above.
VELMORA_ERROR_TYPE(Stopped, Error, "Stopped", "collect")
// The collection lock of an account is held by someone else.
VELMORA_ERROR_TYPE(CollectionBusy, Error, "CollectionBusy", "archive")

#undef VELMORA_ERROR_TYPE

// Failures of the HTTPS client. The kind names the failure ("HTTPError", "ConnectTimeout", ...).
class HttpClientError : public Error {
 public:
  using Error::Error;
  std::string_view type_name() const noexcept override { return "velmora.core.HttpClientError"; }
};

// A reply whose status is not a success; carries the status.
class HttpStatusError : public HttpClientError {
 public:
  HttpStatusError(const std::string& message, int status,
                  SourceLocation where = SourceLocation::current())
      : HttpClientError(message, where), status_(status) {}
  int status() const noexcept { return status_; }
  std::string_view kind() const noexcept override { return "HTTPError"; }
  std::string_view type_name() const noexcept override { return "velmora.core.HttpStatusError"; }

 private:
  int status_;
};

// A connection, TLS or time-out failure; kind is one of "ConnectError", "ConnectTimeout",
// "ReadTimeout", "NetworkError", chosen by the client.
class NetworkError : public HttpClientError {
 public:
  NetworkError(const std::string& message, std::string kind = "NetworkError",
               SourceLocation where = SourceLocation::current())
      : HttpClientError(message, where), kind_(std::move(kind)) {}
  std::string_view kind() const noexcept override { return kind_; }
  std::string_view type_name() const noexcept override { return "velmora.core.NetworkError"; }

 private:
  std::string kind_;
};

// Every service-side failure. The message is Chinese text shown to the user unchanged; a refusal
// by the service also carries the reply's `code` (any JSON value) and its `remote_message`.
class ProtocolError : public Error {
 public:
  explicit ProtocolError(const std::string& message,
                         SourceLocation where = SourceLocation::current())
      : Error(message, where) {}
  ProtocolError(const std::string& message, nlohmann::ordered_json code, std::string remote_message,
                SourceLocation where = SourceLocation::current())
      : Error(message, where), refusal_(Refusal{std::move(code), std::move(remote_message)}) {}

  std::string_view kind() const noexcept override { return "ProtocolError"; }
  std::string_view type_name() const noexcept override { return "velmora.protocol.ProtocolError"; }
  // True only for a refusal by the service (a reply with a non-zero `code`).
  bool is_refusal() const noexcept { return refusal_.has_value(); }
  // The refusal's code, or null for every other failure.
  nlohmann::ordered_json code() const { return refusal_ ? refusal_->code : nullptr; }
  // The service's own message (at most 200 characters), or empty text.
  std::string remote_message() const { return refusal_ ? refusal_->remote_message : ""; }

 private:
  struct Refusal {
    nlohmann::ordered_json code;
    std::string remote_message;
  };
  std::optional<Refusal> refusal_;
};

}  // namespace velmora::core
