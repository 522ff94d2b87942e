#pragma once

#include <atomic>
#include <string>

#include <unistd.h>

namespace vault_tests {

// A schema of its own per store, so that tests running in parallel against one
// keyring never see each other's credentials.
inline std::string unique_schema_name()
{
    static std::atomic<unsigned> counter = 0;
    return "com.murvo.quillarium.Test.p" + std::to_string(::getpid()) + ".n" + std::to_string(counter++);
}

} // namespace vault_tests
