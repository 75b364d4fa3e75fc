#pragma once
// The application context from the compiled-in manifest.
#include <span>

#include "framework/app/app_context.h"

namespace velnor::embedded {
// Generated at build time by tools/asset_gen.
fw::AssetTable page_assets();
extern const std::span<const unsigned char> app_manifest_json;
extern const std::span<const unsigned char> window_icon_rgba;
}  // namespace velnor::embedded

namespace velnor::manifest {

// One straight sequence, no input: configuration, package information,
// permission authority, then the context that owns them and `assets`.
fw::AppContext build_app_context(fw::AssetTable assets);

// Body of the short-lived context thread of the start-up.
fw::AppContext context_thread_main(fw::AssetTable assets);

}  // namespace velnor::manifest
