#pragma once

// What the window benchmark runs in the page, the same in the program's window and
// in the bare host: timed from the page with performance.now(), each returning its
// figures as JSON.

#include <string>
#include <string_view>

namespace bench {

// `batches` batches of `calls` inline calls in a row; answers each batch's mean
// round trip in milliseconds.
inline std::string inline_calls_probe(std::string_view command, int calls, int batches)
{
    return "const host = window.__QUILLARIUM_HOST__; const means = [];"
           "for (let b = 0; b < " + std::to_string(batches) + "; ++b) {"
           "  const start = performance.now();"
           "  for (let i = 0; i < " + std::to_string(calls) + "; ++i) await host.invoke('" + std::string(command) + "', {});"
           "  means.push((performance.now() - start) / " + std::to_string(calls) + ");"
           "}"
           "return means;";
}

// One call that carries a text of `characters` characters and, while it is on its
// way, a small call every 5 ms; answers the large call's round trip and the longest
// round trip of a small call, in milliseconds.
inline std::string body_with_waits_probe(std::string_view command, std::size_t characters)
{
    return "const host = window.__QUILLARIUM_HOST__;"
           "const text = 'QUFB'.repeat(" + std::to_string(characters / 4) + ");"
           "let done = false; let longest = 0; let body = 0;"
           "const begun = performance.now();"
           "const large = host.invoke('" + std::string(command) + "', { contentBase64: text })"
           "  .finally(() => { body = performance.now() - begun; done = true; });"
           "while (!done) {"
           "  const start = performance.now();"
           "  await host.invoke('" + std::string(command) + "', {});"
           "  longest = Math.max(longest, performance.now() - start);"
           "  await new Promise((resolve) => setTimeout(resolve, 5));"
           "}"
           "await large;"
           "return { body, longest };";
}

// For each size in MiB, `count` saves of one PDF of that size: a file operation
// begun, its save window answered, the Base64 text committed. Answers the
// milliseconds of each save by size.
inline std::string saves_probe(std::string_view sizes_and_counts)
{
    return R"js(
const host = window.__QUILLARIUM_HOST__;
const ascii = (text) => new TextEncoder().encode(text);
const base64Pdf = (size) => {
  const filler = ascii('0123456789abcdefghijklmnopqrstuvwxyz \n');
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; ++i) bytes[i] = filler[i % filler.length];
  bytes.set(ascii('%PDF-1.7\n'), 0);
  bytes.set(ascii('%%EOF\n'), size - 6);
  let binary = '';
  for (let i = 0; i < size; i += 0x8000) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
};
const results = {};
for (const [mib, count] of )js" + std::string(sizes_and_counts) + R"js() {
  const content = base64Pdf(mib * 1048576);
  const times = [];
  for (let i = 0; i < count; ++i) {
    const start = performance.now();
    const { operationId, generation } =
      await host.invoke('native_begin_file_operation', { operationId: crypto.randomUUID() });
    const selection = await host.invoke('native_select_save_target',
      { operationId, generation, filename: 'bench.pdf', kind: 'pdf' });
    const receipt = await host.invoke('native_commit_save',
      { operationId, generation, ticket: selection.ticket, contentBase64: content });
    times.push(performance.now() - start);
    if (receipt.status !== 'saved') throw new Error(JSON.stringify(receipt));
  }
  results[mib] = times;
}
return results;
)js";
}

} // namespace bench
