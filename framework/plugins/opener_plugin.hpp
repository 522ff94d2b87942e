#pragma once

#include "framework/plugin.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace framework::plugins {

// Starts a program from an argument vector; never through a shell, so nothing in a
// URL can become a command.
class Launcher {
public:
    virtual ~Launcher() = default;
    std::expected<void, std::string> launch(std::vector<std::string> const& argv) { return launch_impl(argv); }

protected:
    virtual std::expected<void, std::string> launch_impl(std::vector<std::string> const& argv) = 0;
};

// posix_spawnp with the vector as given; the child is reaped off the calling thread.
class SpawnLauncher final : public Launcher {
protected:
    std::expected<void, std::string> launch_impl(std::vector<std::string> const& argv) override;
};

// The URL opener. `open_url` {"url": text} hands the URL to xdg-open when it
// matches an allow entry of the command's scope (glob patterns under "url") and no
// deny entry; it answers null. `open_path` and `reveal_item_in_dir` are not served.
Plugin opener_plugin();
Plugin opener_plugin(std::shared_ptr<Launcher> launcher);

} // namespace framework::plugins
