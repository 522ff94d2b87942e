#pragma once

#include <string_view>

namespace framework::gtk {

// Injected at document start into every page: `invoke(command, args)` posts the
// arguments to the ipc scheme and settles with the answer. JSON arguments travel as
// JSON text, an ArrayBuffer or typed array as raw bytes.
inline constexpr std::string_view page_script = R"js((() => {
  const invoke = async (command, args = {}) => {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST',
      body: raw ? args : JSON.stringify(args),
      headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' },
    });
    const type = response.headers.get('Content-Type') || '';
    if (!response.ok) throw await response.json();
    return type.startsWith('application/octet-stream') ? response.arrayBuffer() : response.json();
  };
  Object.defineProperty(window, '__QUILLARIUM_HOST__', {
    value: Object.freeze({ invoke }),
    enumerable: false, configurable: false, writable: false,
  });
})();)js";

} // namespace framework::gtk
