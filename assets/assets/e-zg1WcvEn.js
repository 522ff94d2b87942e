// Teacher host panel: calls host commands through the framework's page script and
// shows every answer. Each entry of PANEL_COMMANDS becomes one button; a command that
// needs arguments (saving a report, picking images) gets an `args` function later.

const PANEL_COMMANDS = [
  { command: "native_file_capabilities" },
  { command: "native_print_capabilities" },
  { command: "native_lan_capabilities" },
  { command: "native_scan_capabilities" },
  { command: "native_no_such_command" },
  { command: "plugin:quillarium-lan-internal|probe" },
];

function host() {
  const bridge = window.__QUILLARIUM_HOST__;
  if (!bridge || typeof bridge.invoke !== "function") {
    throw new Error("host bridge unavailable");
  }
  return bridge;
}

function describe(value) {
  if (value instanceof ArrayBuffer) {
    return `ArrayBuffer(${value.byteLength} bytes)`;
  }
  if (typeof value === "string") {
    return value;
  }
  try {
    return JSON.stringify(value, null, 2);
  } catch (_) {
    return String(value);
  }
}

// Answers as plain data, so the record written to #last-answer is always JSON.
function plain(value) {
  if (value instanceof ArrayBuffer) {
    return { byteLength: value.byteLength };
  }
  if (value instanceof Error) {
    return value.message;
  }
  return value === undefined ? null : value;
}

function element(tag, attributes, text) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    node.setAttribute(name, value);
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

class HostPanel {
  constructor(root) {
    this.root = root;
    this.log = element("ol", { id: "answer-log", class: "ql-panel-log" });
    this.lastAnswer = element("pre", { id: "last-answer", class: "ql-panel-last" });
    this.sequence = 0;
  }

  render(commands) {
    const frame = element("main", { class: "ql-panel" });
    frame.append(element("h1", { class: "ql-panel-title" }, "Quillarium - 教师端 主机命令"));

    const buttons = element("div", { class: "ql-panel-buttons" });
    for (const entry of commands) {
      const button = element(
        "button",
        { type: "button", class: "ql-panel-button", "data-command": entry.command },
        entry.label ?? entry.command,
      );
      button.addEventListener("click", () => {
        const args = entry.args ? entry.args() : {};
        this.call(entry.command, args).catch(() => {});
      });
      buttons.append(button);
    }
    frame.append(buttons, this.lastAnswer, this.log);
    this.root.replaceChildren(frame);
  }

  // Resolves or rejects exactly like the host's answer, after recording it.
  async call(command, args = {}) {
    const sequence = ++this.sequence;
    try {
      const value = await host().invoke(command, args);
      this.record(sequence, command, true, value);
      return value;
    } catch (error) {
      this.record(sequence, command, false, error);
      throw error;
    }
  }

  record(sequence, command, ok, value) {
    const record = { sequence, command, ok, value: plain(value) };
    this.lastAnswer.textContent = JSON.stringify(record);
    this.lastAnswer.dataset.command = command;
    this.lastAnswer.dataset.ok = String(ok);

    const item = element("li", { class: ok ? "ql-panel-entry" : "ql-panel-entry ql-panel-entry-error" });
    item.append(
      element("div", { class: "ql-panel-entry-head" }, `#${sequence} ${command} ${ok ? "ok" : "error"}`),
      element("pre", { class: "ql-panel-entry-body" }, describe(value)),
    );
    this.log.prepend(item);
  }
}

const root = document.getElementById("root");
if (root) {
  const panel = new HostPanel(root);
  panel.render(PANEL_COMMANDS);
  window.__hostPanel = { call: (command, args) => panel.call(command, args) };
  document.documentElement.setAttribute("data-host-panel", "ready");
}
