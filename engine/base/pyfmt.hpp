// pyfmt.hpp: printf-style templates filled the way CPython's `template % args` does.
// Supported: %s %r %a %d %i %u %x %X %o %e %E %f %F %g %G %c %%, flags "-+ #0", width and
// precision (also '*'); widths count code points. %s of a float is str(float) ("1e-05",
// "0.5"), of a bool "True"/"False", of nothing "None", of Json its Python str().
// Pure and thread-safe. Failures: PyFmtError with CPython's TypeError/ValueError text.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/u8path.hpp"

namespace core {

class PyFmtError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PyNone {};

/// One argument of a template: None, text, integer, float, bool or a JSON value.
/// (Plain members rather than a variant: cheap to build, and no false uninitialised
/// warnings from the optimiser.)
class PyArg {
 public:
  enum class Kind : unsigned char { None, Str, Int, Float, Bool, Json };

  PyArg() = default;
  PyArg(PyNone) {}
  PyArg(std::nullptr_t) {}
  PyArg(std::nullopt_t) {}
  PyArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  PyArg(std::string s) : kind_(Kind::Str), s_(std::move(s)) {}
  PyArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  PyArg(const std::filesystem::path& p) : kind_(Kind::Str), s_(path_utf8(p)) {}
  PyArg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}
  PyArg(char c) : kind_(Kind::Str), s_(1, c) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  PyArg(T i) : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (i > static_cast<T>(INT64_MAX)) {
        kind_ = Kind::Json;
        j_ = std::make_shared<const Json>(static_cast<std::uint64_t>(i));
      }
    }
  }
  template <std::floating_point T>
  PyArg(T d) : kind_(Kind::Float), d_(static_cast<double>(d)) {}
  PyArg(const Json& j) : kind_(Kind::Json), j_(std::make_shared<const Json>(j)) {}
  /// A list of texts prints as Python's list: ['a', 'b'].
  PyArg(const std::vector<std::string>& v) : kind_(Kind::Json), j_(std::make_shared<const Json>(v)) {}
  template <typename T>
  PyArg(const std::optional<T>& o) : PyArg(o ? PyArg(*o) : PyArg()) {}

  Kind kind() const { return kind_; }
  const std::string& str() const { return s_; }      // Kind::Str
  std::int64_t int_value() const { return i_; }      // Kind::Int, Kind::Bool (0/1)
  double float_value() const { return d_; }          // Kind::Float
  bool bool_value() const { return i_ != 0; }        // Kind::Bool
  const Json& json() const { return *j_; }           // Kind::Json

 private:
  Kind kind_ = Kind::None;
  std::string s_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::shared_ptr<const Json> j_;
};

/// str(arg) and repr(arg).
std::string arg_str(const PyArg& arg);
std::string arg_repr(const PyArg& arg);

/// `tmpl % tuple(args)`.
std::string pyfmt_v(std::string_view tmpl, std::span<const PyArg> args);

template <typename... A>
std::string pyfmt(std::string_view tmpl, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return pyfmt_v(tmpl, {});
  } else {
    const PyArg list[] = {PyArg(args)...};
    return pyfmt_v(tmpl, std::span<const PyArg>(list, sizeof...(A)));
  }
}

}  // namespace core
