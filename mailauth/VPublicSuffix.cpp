#include "mailauth/VPublicSuffix.h"

#include <libpsl.h>

#include <memory>

namespace {

struct VPSLFree {
  void operator()(psl_ctx_t* context) const { psl_free(context); }
};
struct VPSLStringFree {
  void operator()(char* text) const { psl_free_string(text); }
};

// psl_latest(NULL) compares the system's list (psl_dist_filename(), the Debian package's
// file) with the list built into the library and loads the newer one. The built-in context,
// when all else fails, is static in libpsl and must not be freed: it is used apart.
class VPSLList {
 public:
  VPSLList() : loaded_(psl_latest(nullptr)) {}
  const psl_ctx_t* context() const { return loaded_ ? loaded_.get() : psl_builtin(); }

 private:
  std::unique_ptr<psl_ctx_t, VPSLFree> loaded_;
};

// Loaded on first use; a function-local static is made once, whichever thread asks first.
const psl_ctx_t* List() {
  static const VPSLList list;
  return list.context();
}

bool IsASCII(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

bool HasEmptyLabel(std::string_view name) {
  return name.empty() || name.front() == '.' || name.back() == '.' ||
         name.find("..") != std::string_view::npos;
}

}  // namespace

std::string VPublicSuffix::normalize(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (HasEmptyLabel(name) || name.find('\0') != std::string_view::npos) {
    return {};
  }
  if (IsASCII(name)) {
    std::string lower(name);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return lower;
  }
  // Upper-case letters beyond ASCII ("MÜLLER.DE") need Unicode case rules; libpsl has them.
  const std::string text(name);
  char* lowered = nullptr;
  if (psl_str_to_utf8lower(text.c_str(), "utf-8", nullptr, &lowered) != PSL_SUCCESS ||
      lowered == nullptr) {
    return {};
  }
  const std::unique_ptr<char, VPSLStringFree> owner(lowered);
  return std::string(lowered);
}

std::string VPublicSuffix::organizationalDomain(std::string_view name) {
  std::string normalized = normalize(name);
  const psl_ctx_t* list = List();
  if (normalized.empty() || list == nullptr) {
    return normalized;
  }
  // psl_registrable_domain answers with a pointer into its argument, or null when the name is
  // a public suffix itself (or has one label).
  const char* registrable = psl_registrable_domain(list, normalized.c_str());
  if (registrable == nullptr) {
    return normalized;
  }
  return std::string(registrable);
}

bool VPublicSuffix::isPublicSuffix(std::string_view name) {
  const std::string normalized = normalize(name);
  const psl_ctx_t* list = List();
  if (normalized.empty() || list == nullptr) {
    return false;
  }
  return psl_is_public_suffix2(list, normalized.c_str(), PSL_TYPE_ANY) != 0;
}

bool VPublicSuffix::hasList() {
  return List() != nullptr;
}
