#pragma once
// One owner for a GObject reference, a GVariant, a GError and g_malloc'd memory.
#include <memory>

#include <glib-object.h>

namespace velnor::fw::plugins {

struct GObjectUnref { void operator()(gpointer object) const { if (object) g_object_unref(object); } };
struct GFree { void operator()(gpointer memory) const { g_free(memory); } };
struct GVariantUnref { void operator()(GVariant* value) const { if (value) g_variant_unref(value); } };
struct GErrorFree { void operator()(GError* error) const { if (error) g_error_free(error); } };

template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;
using GText = std::unique_ptr<char, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

}  // namespace velnor::fw::plugins
