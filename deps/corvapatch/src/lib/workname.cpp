#include "workname.h"

namespace corvapatch {

std::string WorkNameStem(const std::string &name)
{
    if (name.size() <= kWorkNameStemBytes)
        return name;
    size_t end = kWorkNameStemBytes;
    // A continuation byte (10xxxxxx) at the cut belongs to the sequence before it: cut before that sequence.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

} // namespace corvapatch
