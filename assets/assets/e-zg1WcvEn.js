// Teacher host panel: calls host commands through the framework's page script and
// shows every answer. Each entry of PANEL_COMMANDS becomes one button; the file
// flows (saving a report, picking images) run several commands in a row.

const PANEL_COMMANDS = [
  { command: "native_file_capabilities" },
  { command: "native_print_capabilities" },
  { command: "native_lan_capabilities" },
  { command: "native_scan_capabilities" },
  { command: "native_no_such_command" },
  { command: "plugin:quillarium-lan-internal|probe" },
  { command: "plugin:vault|vault_status", label: "凭据库状态" },
];

// A small class report, as the page would produce it.
const REPORT_ROWS = [
  ["学生", "作业", "成绩"],
  ["李明", "第三单元练习", "92"],
  ["王芳", "第三单元练习", "88"],
];

function reportCsv() {
  return REPORT_ROWS.map((row) => row.join(",")).join("\r\n") + "\r\n";
}

// A one-page PDF with the report's title, written out with its cross-reference table.
function reportPdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R " +
      "/Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const text = "BT /F1 18 Tf 72 770 Td (Quillarium class report) Tj ET";
  objects[3] = `<< /Length ${text.length} >>\nstream\n${text}\nendstream`;
  let pdf = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, index) => {
    offsets.push(pdf.length);
    pdf += `${index + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) {
    pdf += `${String(offset).padStart(10, "0")} 00000 n \n`;
  }
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}

function base64Of(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (const byte of bytes) {
    binary += String.fromCharCode(byte);
  }
  return btoa(binary);
}

// Each flow begins its own file operation and ends it by finishing or cancelling.
const FILE_FLOWS = [
  { id: "save-csv", label: "保存报告 (CSV)", run: (panel) => saveReport(panel, "csv") },
  { id: "save-pdf", label: "保存报告 (PDF)", run: (panel) => saveReport(panel, "pdf") },
  { id: "pick-images", label: "选择图片", run: (panel) => pickImages(panel) },
];

async function beginFileOperation(panel) {
  return panel.call("native_begin_file_operation", { operationId: crypto.randomUUID() });
}

async function saveReport(panel, kind) {
  const { operationId, generation } = await beginFileOperation(panel);
  const selection = await panel.call("native_select_save_target", {
    operationId,
    generation,
    filename: `班级报告.${kind}`,
    kind,
  });
  if (selection.status !== "selected") {
    return selection;
  }
  const content = kind === "csv" ? "\ufeff" + reportCsv() : reportPdf();
  return panel.call("native_commit_save", {
    operationId,
    generation,
    ticket: selection.ticket,
    contentBase64: base64Of(content),
  });
}

async function pickImages(panel) {
  const { operationId, generation } = await beginFileOperation(panel);
  const selection = await panel.call("native_pick_images", { operationId, generation });
  const byteLengths = [];
  for (const file of selection.files) {
    const bytes = await panel.call("native_read_selected_image", { operationId, generation, ticket: file.ticket });
    byteLengths.push(bytes.byteLength);
  }
  if (selection.files.length === 0) {
    await panel.call("native_cancel_file_operation", { operationId, generation });
  }
  return { status: selection.status, byteLengths };
}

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

  render(commands, flows) {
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
    const fileButtons = element("div", { class: "ql-panel-buttons" });
    for (const flow of flows) {
      const button = element("button", { type: "button", class: "ql-panel-button", "data-flow": flow.id }, flow.label);
      button.addEventListener("click", () => flow.run(this).catch(() => {}));
      fileButtons.append(button);
    }
    frame.append(buttons, fileButtons, this.lastAnswer, this.log);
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
  panel.render(PANEL_COMMANDS, FILE_FLOWS);
  window.__hostPanel = {
    call: (command, args) => panel.call(command, args),
    flow: (id) => FILE_FLOWS.find((flow) => flow.id === id).run(panel),
  };
  document.documentElement.setAttribute("data-host-panel", "ready");
}
