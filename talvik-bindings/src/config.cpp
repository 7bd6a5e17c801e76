// NormalizationConfig: six flags of a core settings record by name, the only
// mutable state the module exposes. Setters convert first, then take
// exclusive access, so a bad value changes nothing.
#include "args.hpp"
#include "docs.hpp"
#include "instance.hpp"
#include "module.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "talvik/text/normalize.hpp"

namespace binding {

namespace {

using talvik::NormalizationSettings;

// The flags in parameter order; their defaults are the core record's.
constexpr std::size_t kFlagCount = 6;
// These are the keyword names for the constructor and the property names. Index i here and in
// kFlags names the same field, and positional arguments bind in this order, so
// NormalizationConfig(True) sets only normalize_alef.
constexpr const char* const kFlagNames[kFlagCount] = {
    "normalize_alef",   "normalize_taa_marbouta", "normalize_alef_maqsura",
    "strip_diacritics", "remove_tatweel",         "normalize_digits",
};
// Pointers to the bool members, letting one getter, one setter and one loop serve all six flags
// through an index.
constexpr std::array<bool NormalizationSettings::*, kFlagCount> kFlags = {
    &NormalizationSettings::normalize_alef,   &NormalizationSettings::normalize_taa_marbouta,
    &NormalizationSettings::normalize_alef_maqsura, &NormalizationSettings::strip_diacritics,
    &NormalizationSettings::remove_tatweel,   &NormalizationSettings::normalize_digits,
};

// The class docstring's text signature states these defaults.
constexpr bool defaults_match_signature() {
  const NormalizationSettings defaults{};
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    if (defaults.*kFlags[i] != (i == 4)) return false;  // remove_tatweel=True, the others False
  }
  return true;
}
// Checked at compile time: if the core record's defaults change, the build fails instead of
// kConfig's stated defaults drifting unnoticed.
static_assert(defaults_match_signature());

// No parameter is required. A flag left out keeps its value from the default-constructed record,
// and the first flag that fails to convert returns null before anything is allocated.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr auto kParams = parameters("NormalizationConfig.__new__()", kFlagNames, 0);
  Bound<kFlagCount> bound;
  if (!bind(kParams, args, kwargs, bound)) return nullptr;
  NormalizationSettings settings;
  for (std::size_t i = 0; i < kFlagCount; ++i) {
    if (bound[i] != nullptr && !convert(kFlagNames[i], [&] { return to_flag(bound[i], settings.*kFlags[i]); })) {
      return nullptr;
    }
  }
  return wrap(type, new NormalizationSettings(settings));
}

std::size_t flag_index(void* closure) { return reinterpret_cast<std::uintptr_t>(closure); }

PyObject* config_get(PyObject* self, void* closure) {
  Access access;
  if (!access.shared(self)) return nullptr;
  return bool_result(core_of<NormalizationSettings>(self).*kFlags[flag_index(closure)]);
}

// A null value means del on the attribute, which is refused with -1 and AttributeError. Otherwise,
// -1 means the conversion or the access failed, and 0 means the flag was stored.
int config_set(PyObject* self, PyObject* value, void* closure) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  const std::size_t i = flag_index(closure);
  bool flag = false;
  if (!convert(kFlagNames[i], [&] { return to_flag(value, flag); })) return -1;
  Access access;
  if (!access.exclusive(self)) return -1;
  core_of<NormalizationSettings>(self).*kFlags[i] = flag;
  return 0;
}

// Builds one entry per flag, all sharing config_get and config_set. The closure holds I, and the
// doc string is empty.
template <std::size_t I>
constexpr PyGetSetDef config_flag() {
  return {kFlagNames[I], &getter_entry<config_get>, &setter_entry<config_set>, "",
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(I))};
}

PyGetSetDef config_getset[] = {
    config_flag<0>(), config_flag<1>(), config_flag<2>(), config_flag<3>(), config_flag<4>(), config_flag<5>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There are no repr or method slots, so the six properties are the whole interface.
PyType_Slot config_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<config_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<NormalizationSettings>)},
    {Py_tp_getset, config_getset},
    {Py_tp_doc, const_cast<char*>(docs::kConfig)},
    {0, nullptr},
};

}  // namespace

PyType_Spec config_spec = class_spec<NormalizationSettings>("builtins.NormalizationConfig", config_slots);

}  // namespace binding
