// The application's version, as the build was configured (QV_APP_VERSION). It is defined in one
// generated source (app_version.cpp.in), so building the tree as another version recompiles that
// file alone and relinks.
#pragma once

namespace qv::config {

extern const char kAppVersion[];

}  // namespace qv::config
