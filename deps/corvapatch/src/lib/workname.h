#pragma once

#include <string>

namespace corvapatch {

// The hidden names under which a file's new bytes are written before they take its place all look alike:
// "." + WorkNameStem(name) + marker + random part. Whatever makes such a name or looks for one (the engine's
// own output, the updater's new files, what is moved aside, and the clean-up after a killed run) uses this
// one rule, so that what one side made the other side recognises.
constexpr size_t kWorkNameStemBytes = 60;

// The start of name kept in its work names: at most kWorkNameStemBytes bytes, never ending inside a UTF-8
// sequence, so the name stays valid text and fits any file system's limit with the marker and random part.
std::string WorkNameStem(const std::string &name);

} // namespace corvapatch
