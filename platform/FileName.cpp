#include "platform/FileName.h"

namespace platform {

namespace {

template <typename Char>
std::size_t NameStartOf(std::basic_string_view<Char> path) {
  const std::size_t slash = path.rfind(Char('/'));
  return slash == std::basic_string_view<Char>::npos ? 0 : slash + 1;
}

}  // namespace

std::size_t FileNameStart(std::u16string_view path) { return NameStartOf(path); }

std::size_t FileNameStart(std::string_view path) { return NameStartOf(path); }

std::size_t ExtensionDot(std::u16string_view path) {
  const std::size_t dot = path.rfind(u'.');
  return dot == std::u16string_view::npos || dot < FileNameStart(path) ? std::u16string_view::npos : dot;
}

std::pair<std::u16string, std::u16string> SplitExtension(const std::u16string& path) {
  const std::size_t dot = ExtensionDot(path);
  if (dot == std::u16string::npos) return {path, std::u16string()};
  return {path.substr(0, dot), path.substr(dot)};
}

}  // namespace platform
