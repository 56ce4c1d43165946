// The workbench page: every button is one call of the server's JSON API,
// which queues it for the reader; the frames arrive by server-sent events.
// Keys are typed into a password field and sent with each request; the
// server never sends one back.
"use strict";

const $ = (id) => document.getElementById(id);

// ---- talking to the server ----------------------------------------------

async function api(path, body) {
  const response = await fetch(path, {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json", "X-Requested-With": "icrw-workbench" },
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
  });
  let result;
  try {
    result = await response.json();
  } catch (e) {
    result = { ok: false, message: `the server answered ${response.status}` };
  }
  return result;
}

function statusByte(status) {
  if (status === undefined || status === null || status < 0) return "none";
  return status.toString(16).toUpperCase().padStart(2, "0");
}

// The library's message (Chinese), its error number with the English
// beside the message, and the reader status, as every failure of a library
// call shows them; the system's error of a port that failed, and what to
// do about it, under them. A failure without a call is the workbench's own
// refusal: its message alone. As pieces: [call, message, the rest].
function failureParts(result) {
  const f = result.failure;
  if (!f) return ["", "", result.message || "the request failed"];
  if (!f.call) return ["", "", f.message];
  const number = f.explanation ? `error ${f.error ?? 0}: ${f.explanation}` : `error ${f.error ?? 0}`;
  let rest = ` (${number}, reader status ${statusByte(f.status)})`;
  if (f.link) rest += "\nthe serial link failed";
  if (f.os_error) rest += `\n${f.os_error.device}: ${f.os_error.text}`;
  if (f.hint) rest += `\n${f.hint}`;
  return [`${f.call}: `, f.message, rest];
}

function failureText(result) {
  return failureParts(result).join("");
}

// Puts a failure into an element, the library's message in a span of its
// own that asks for a Chinese font; the English beside it reads without one.
function showFailure(element, result) {
  const [call, message, rest] = failureParts(result);
  element.textContent = call;
  if (message) {
    const zh = element.appendChild(document.createElement("span"));
    zh.className = "zh";
    zh.lang = "zh-CN";
    zh.textContent = message;
  }
  element.append(rest);
}

function showError(id, result) {
  const box = $(id);
  if (!result) {
    box.hidden = true;
    box.textContent = "";
    return;
  }
  box.hidden = false;
  if (typeof result === "string") box.textContent = result;
  else showFailure(box, result);
}

// Runs one API call from a button: the button waits, the panel's error
// box shows a failure.
async function act(button, errorId, path, body, onSuccess) {
  if (button) button.disabled = true;
  try {
    const result = await api(path, body);
    if (result.ok) {
      showError(errorId, null);
      if (onSuccess) onSuccess(result);
    } else {
      showError(errorId, result);
      if (result.failure) noteFailure(result.failure);
    }
    return result;
  } catch (e) {
    showError(errorId, `no answer from the workbench: ${e.message}`);
    return { ok: false };
  } finally {
    if (button) button.disabled = false;
    // Another card command ends the card's APDU session: ask whether it did.
    if (apduSession && !path.startsWith("/api/apdu")) refreshSession();
  }
}

// The key of every card operation: typed, or the key file's key of the
// sector (icrw ui --keys FILE).
function key() {
  if ($("key-file").checked) return { mode: $("key-mode").value, file: true };
  return { mode: $("key-mode").value, hex: $("key-hex").value.trim() };
}

// ---- the card --------------------------------------------------------------

// A failure of the card command with status 00 means the field is empty.
function noteFailure(f) {
  if (f.call === "opencard_h") setCard(null, f);
}

// The grid, the purse's value and the block editor show one card: when
// another card, or none, is found in the field they are cleared.
let gridSerial = null;

function gridOf(serial) {
  gridSerial = serial;
  $("grid-note").hidden = true;
}

function clearGrid(note) {
  gridSerial = null;
  blocks.clear();
  buildGrid();
  selectBlock(Number($("block-number").value));
  $("purse-value").textContent = "–";
  $("grid-note").textContent = note;
  $("grid-note").hidden = false;
}

function setCard(serial, failure) {
  if (gridSerial && serial !== gridSerial) {
    clearGrid(serial ? `card ${serial} is in the field now, not card ${gridSerial}, which the grid showed: the grid is cleared`
      : `card ${gridSerial} left the field: the grid is cleared`);
  }
  const badge = $("card-badge");
  if (serial) {
    $("serial").textContent = serial;
    badge.textContent = `card ${serial}`;
    badge.className = "badge good";
  } else {
    $("serial").textContent = "no card in the field";
    badge.textContent = "no card";
    badge.className = "badge bad";
    if (failure) showError("card-error", { failure });
  }
}

const blocks = new Map();   // block number -> {data, words, bits, trailer}

function grouped(hex, trailer) {
  if (trailer && hex.length === 32) return `${hex.slice(0, 12)} ${hex.slice(12, 20)} ${hex.slice(20)}`;
  return hex.match(/.{1,8}/g).join(" ");
}

function buildGrid() {
  const grid = $("grid");
  grid.textContent = "";
  const head = grid.insertRow();
  head.appendChild(document.createElement("th")).textContent = "sector";
  for (let b = 0; b < 4; b++)
    head.appendChild(document.createElement("th")).textContent = b === 3 ? "trailer (key A, access, key B)" : `block ${b}`;
  for (let s = 0; s < 16; s++) {
    const row = grid.insertRow();
    row.appendChild(document.createElement("th")).textContent = String(s);
    for (let b = 0; b < 4; b++) {
      const n = s * 4 + b;
      const cell = row.insertCell();
      cell.id = `block-${n}`;
      cell.className = b === 3 ? "trailer" : "";
      cell.innerHTML = `<div class="num"></div><div class="data"></div><div class="words"></div>`;
      cell.querySelector(".num").textContent = `#${n}`;
      cell.querySelector(".data").textContent = "not read";
      cell.addEventListener("click", () => selectBlock(n));
    }
  }
}

function showBlock(n) {
  const cell = $(`block-${n}`);
  const info = blocks.get(n);
  if (!cell || !info) return;
  cell.classList.toggle("refused", Boolean(info.refused));
  cell.querySelector(".data").textContent = info.refused ? info.label : grouped(info.data, info.trailer);
  const words = cell.querySelector(".words");
  if (info.words) words.textContent = `${info.bits}: ${info.words}`;
  else if (info.failure) showFailure(words, { failure: info.failure });
  else words.textContent = "";
  if (n === Number($("block-number").value)) showAccess(n);
}

function showAccess(n) {
  const info = blocks.get(n);
  $("block-access").textContent = info && info.words
    ? `Access bits C1 C2 C3 = ${info.bits}: ${info.words}` : "Access conditions: read the sector's trailer to see them.";
}

function selectBlock(n) {
  document.querySelectorAll("#grid td.selected").forEach((c) => c.classList.remove("selected"));
  const cell = $(`block-${n}`);
  if (cell) cell.classList.add("selected");
  $("block-number").value = n;
  const info = blocks.get(n);
  $("block-data").value = info && !info.refused && !info.trailer ? info.data : "";
  showAccess(n);
}

// Puts a sector's access words on its four blocks.
function applyAccess(sector, access) {
  if (!access) return;
  for (let b = 0; b < 4; b++) {
    const n = sector * 4 + b;
    const info = blocks.get(n) || { data: "", trailer: b === 3 };
    info.bits = access.blocks[b].bits;
    info.words = access.blocks[b].words + (access.consistent ? "" : `; ${access.problem}`);
    blocks.set(n, info);
    showBlock(n);
  }
}

function readCard() {
  act($("read-card"), "card-error", "/api/card/read", { key: key() }, (r) => {
    setCard(r.serial);
    gridOf(r.serial);
    for (const s of r.sectors) {
      if (!s.readable) {
        for (let b = 0; b < 4; b++) {
          const n = s.sector * 4 + b;
          // Refused by the card, or not tried: the key file has no key for it.
          const label = s.failure.call ? "refused" : "not read";
          blocks.set(n, { refused: failureText({ failure: s.failure }), failure: s.failure, label, data: "" });
          showBlock(n);
        }
        continue;
      }
      for (const b of s.blocks) {
        const old = blocks.get(b.block) || {};
        blocks.set(b.block, { ...old, data: b.data, trailer: b.trailer, refused: null, failure: null });
        showBlock(b.block);
      }
      applyAccess(s.sector, s.access);
    }
  });
}

function readBlock() {
  const n = Number($("block-number").value);
  act($("block-read"), "block-error", "/api/block/read", { block: n, key: key() }, (r) => {
    setCard(r.serial);
    gridOf(r.serial);
    const old = blocks.get(n) || {};
    blocks.set(n, { ...old, data: r.data, trailer: r.trailer, refused: null, failure: null });
    showBlock(n);
    if (r.access) applyAccess(Math.floor(n / 4), r.access);
    if (!r.trailer) $("block-data").value = r.data;
    $("block-result").textContent = `block ${n} read: ${grouped(r.data, r.trailer)}`;
  });
}

// Writes and value operations take two steps: the server finds the card,
// describes the operation on it and gives a one-time id; only Confirm
// sends the id back, and the server carries it out on that card alone.
const pending = { block: null, purse: null };

function askConfirm(kind, r) {
  pending[kind] = r.confirm;
  $(`${kind}-confirm-text`).textContent = `${r.summary[0].toUpperCase()}${r.summary.slice(1)}?`;
  $(`${kind}-confirm-box`).hidden = false;
}

function takeConfirm(kind) {
  const id = pending[kind];
  pending[kind] = null;
  $(`${kind}-confirm-box`).hidden = true;
  return id;
}

async function writeBlock() {
  const n = Number($("block-number").value);
  const data = $("block-data").value.trim();
  const r = await act($("block-write"), "block-error", "/api/block/prepare", { block: n, data, key: key() });
  if (r.ok) askConfirm("block", r);
}

function confirmWrite() {
  const id = takeConfirm("block");
  if (!id) return;
  act($("block-confirm-yes"), "block-error", "/api/confirm", { confirm: id }, (r) => {
    setCard(r.serial);
    gridOf(r.serial);
    const old = blocks.get(r.block) || {};
    blocks.set(r.block, { ...old, data: r.data, refused: null, failure: null });
    showBlock(r.block);
    $("block-result").textContent = `block ${r.block} written: ${grouped(r.data)}`;
  });
}

// ---- purses ----------------------------------------------------------------

function purseTarget() {
  if ($("purse-by-sector").checked) return { sector: Number($("purse-sector").value) };
  return { app: $("purse-app").value.trim(), file: $("purse-file").value.trim() };
}

function showValue(r) {
  setCard(r.serial);
  $("purse-value").textContent = String(r.value);
}

function checkPurse() {
  act($("purse-check"), "purse-error", "/api/purse/check", { target: purseTarget(), key: key() }, (r) => {
    showValue(r);
    $("purse-result").textContent = `${r.target}: ${r.value}`;
  });
}

async function prepareValue(operation, button) {
  const body = { operation, target: purseTarget(), key: key(), amount: Number($("purse-amount").value) };
  const r = await act(button, "purse-error", "/api/purse/prepare", body);
  if (r.ok) askConfirm("purse", r);
}

async function confirmValue() {
  const id = takeConfirm("purse");
  if (!id) return;
  const r = await act($("purse-confirm-yes"), "purse-error", "/api/confirm", { confirm: id }, (res) => {
    showValue(res);
    $("purse-result").textContent = `${res.done}: the value is now ${res.value}`;
  });
  // After a lost answer the server read the purse again; the value before
  // tells whether the card carried the operation out.
  if (!r.ok && r.failure && r.failure.read_back) {
    const back = r.failure.read_back;
    const lost = `the answer was lost; the value was ${back.before}`;
    if (back.value === null || back.value === undefined) {
      $("purse-value").textContent = "unknown";
      $("purse-result").textContent = `${lost} and could not be read back: whether it changed is unknown`;
      return;
    }
    $("purse-value").textContent = String(back.value);
    const verdict = back.took_effect === true ? "the operation took effect"
      : back.took_effect === false ? "the operation did not take effect"
      : "neither the old value nor the new one: check the card";
    $("purse-result").textContent = `${lost}, read back ${back.value}: ${verdict}`;
  }
}


// ---- APDUs -------------------------------------------------------------------

// `text` is a text, or a failure answer shown as every failure is.
function addHistory(to, apdu, text, swClass) {
  const item = document.createElement("li");
  item.innerHTML = `<span class="to"></span> → <span class="cmd"></span><br>← <span class="resp"></span>`;
  item.querySelector(".to").textContent = to === "sam" ? "SAM" : "card";
  item.querySelector(".cmd").textContent = apdu;
  const resp = item.querySelector(".resp");
  if (typeof text === "string") resp.textContent = text;
  else showFailure(resp, text);
  resp.className = `resp sw ${swClass}`;
  item.addEventListener("click", () => {
    $("apdu-to").value = to;
    $("apdu-hex").value = apdu;
  });
  $("apdu-history").prepend(item);
}

function addNote(text) {
  const item = document.createElement("li");
  item.className = "note";
  item.textContent = text;
  $("apdu-history").prepend(item);
}

// The card stays open from one APDU to the next (an application SELECTed
// stays selected) until the session is closed, an APDU fails, or another
// card command opens the card again.
let apduSession = null;

function showSession(serial) {
  apduSession = serial || null;
  $("apdu-session").textContent = apduSession
    ? `Card session open on card ${apduSession}: what it selected stays selected until Close card session or another card command.`
    : "No card session: the first APDU opens the card.";
}

async function refreshSession() {
  const s = await api("/api/state");
  if ("apdu_session" in s) showSession(s.apdu_session);
}

// A script: one APDU a line; blanks inside a line and "#" comments are left out.
function apduScript() {
  return $("apdu-hex").value.split("\n").map((line) => line.replace(/#.*/, "").replace(/\s+/g, ""))
    .filter((line) => line);
}

async function sendApdu() {
  const to = $("apdu-to").value;
  const apdus = apduScript();
  if (!apdus.length) {
    showError("apdu-error", "type an APDU in hex, one a line");
    return;
  }
  const r = await act($("apdu-send"), "apdu-error", "/api/apdu",
    { to, apdus, stop_on_failure: $("apdu-stop").checked });
  if (r.serial) setCard(r.serial);
  const done = r.exchanges || [];
  for (const e of done) {
    const data = e.response.slice(0, -4);
    addHistory(to, e.apdu, `${data ? data + " " : ""}${e.sw}: ${e.sw_text}`, e.success ? "" : "bad");
  }
  if (r.failure) addHistory(to, apdus[done.length] || "", r, "bad");
  else if (!r.ok) addHistory(to, apdus.join(" "), r.message || "failed", "bad");
  if (r.stopped !== undefined && r.skipped) addNote(`stopped at APDU ${r.stopped + 1}: ${r.skipped} not sent`);
  if (to === "card" && "session" in r) showSession(r.session);
  else if (to === "card" && r.failure) refreshSession();
}

function closeSession() {
  act($("apdu-close"), "apdu-error", "/api/apdu/close", {}, (r) => {
    showSession(null);
    addNote(r.closed ? `card session on card ${r.closed} closed` : "no card session was open");
  });
}

function samReset() {
  act($("sam-reset"), "apdu-error", "/api/sam/reset", {}, (r) => addHistory("sam", "reset", `ATR ${r.atr}`, ""));
}

// ---- the simulator -----------------------------------------------------------

// The simulator's status line (JSON) in words: the card, the line, the
// faults as the options that set them.
const kFaultOptions = { after: "--fault-after", ignore: "--ignore", e0: "--e0", bad_bcc: "--bad-bcc", noise: "--noise" };

function simStatusText(line) {
  let s;
  try {
    s = JSON.parse(line);
  } catch (e) {
    return line;
  }
  const name = (path) => String(path).split("/").pop();
  const faults = Object.entries(s.faults || {}).filter(([, n]) => n)
    .map(([option, n]) => `${kFaultOptions[option] || option} ${n}`);
  return [
    s.present ? `card in the field: ${name(s.card)}` : "no card in the field",
    `${s.speed} bps; ${s.requests} requests, ${s.answered} answered`,
    faults.length ? `faults: ${faults.join(" ")}` : "no faults",
  ].join("\n");
}

function simControl(button, body) {
  act(button, "sim-error", "/api/sim", body, (r) => {
    if (r.status) $("sim-result").textContent = simStatusText(r.status);
    // Faults and the status change nothing in the field: no card was looked for.
    if (!("card" in r)) return;
    if (r.card) {
      setCard(r.serial);
      showError("card-error", null);
    } else {
      setCard(null, r.failure);
    }
  });
}

// ---- the connection ------------------------------------------------------------

function showConnection(s) {
  $("conn-port").textContent = `COM${s.port}`;
  $("conn-device").textContent = s.device || "(the port's default)";
  if (s.speed) $("conn-speed").textContent = `${s.speed} bps`;
  $("conn-info").textContent = s.info ? `${s.info.match(/../g).join(" ")} (${s.info_text})` : "–";
  const badge = $("conn-badge");
  badge.textContent = s.open ? "reader open" : "reader closed";
  badge.className = `badge ${s.open ? "good" : "bad"}`;
  if (s.failure) showError("conn-error", { failure: s.failure });
  $("sim").hidden = !s.sim;
  $("key-file-choice").hidden = !s.key_file;
  if (s.key_file) $("key-file-name").textContent = s.key_file;
  if ("apdu_session" in s) showSession(s.apdu_session);
}

async function loadState() {
  const s = await api("/api/state");
  if (s.port !== undefined) showConnection(s);
}

function reconnect() {
  act($("reconnect"), "conn-error", "/api/connect", {}, showConnection).then(loadState);
}

// ---- the trace -------------------------------------------------------------------

const kTraceKeep = 3000;
let lastJob = null;

function addTraceLines(lines) {
  const box = $("trace");
  for (const line of lines) {
    if (line.job !== lastJob) {
      lastJob = line.job;
      const head = document.createElement("div");
      head.className = "job";
      head.textContent = `── ${line.job}`;
      box.appendChild(head);
    }
    const div = document.createElement("div");
    div.className = `${line.direction}${line.problem ? " problem" : ""}`;
    div.textContent = line.text;
    box.appendChild(div);
  }
  while (box.childElementCount > kTraceKeep) box.firstElementChild.remove();
  if ($("trace-follow").checked) box.scrollTop = box.scrollHeight;
}

function followTrace() {
  const events = new EventSource("/api/trace/stream");
  events.onmessage = (e) => addTraceLines(JSON.parse(e.data));
}

// The card arriving and leaving, as the workbench's watch sees it between
// jobs: no click needed.
function followCard() {
  const events = new EventSource("/api/card/events");
  events.onmessage = (e) => {
    const card = JSON.parse(e.data);
    setCard(card.present ? card.serial : "");
  };
}

// ---- wiring ------------------------------------------------------------------------

function wire() {
  buildGrid();
  $("beep").addEventListener("click", (e) => act(e.target, "conn-error", "/api/beep", {}));
  $("reconnect").addEventListener("click", reconnect);
  $("card-open").addEventListener("click", (e) =>
    act(e.target, "card-error", "/api/card", {}, (r) => setCard(r.serial)));
  $("read-card").addEventListener("click", readCard);
  $("key-file").addEventListener("change", () => { $("key-hex").disabled = $("key-file").checked; });
  $("block-read").addEventListener("click", readBlock);
  $("block-write").addEventListener("click", writeBlock);
  $("block-number").addEventListener("change", () => selectBlock(Number($("block-number").value)));
  $("purse-check").addEventListener("click", checkPurse);
  $("purse-debit").addEventListener("click", (e) => prepareValue("debit", e.target));
  $("purse-credit").addEventListener("click", (e) => prepareValue("credit", e.target));
  $("purse-restore").addEventListener("click", (e) => prepareValue("restore", e.target));
  $("purse-confirm-yes").addEventListener("click", confirmValue);
  $("purse-confirm-no").addEventListener("click", () => takeConfirm("purse"));
  $("block-confirm-yes").addEventListener("click", confirmWrite);
  $("block-confirm-no").addEventListener("click", () => takeConfirm("block"));
  $("apdu-send").addEventListener("click", sendApdu);
  // Enter starts a new line of the script; Ctrl+Enter sends it.
  $("apdu-hex").addEventListener("keydown", (e) => { if (e.key === "Enter" && e.ctrlKey) sendApdu(); });
  $("apdu-close").addEventListener("click", closeSession);
  $("sam-reset").addEventListener("click", samReset);
  $("sim-remove").addEventListener("click", (e) => simControl(e.target, { action: "remove" }));
  $("sim-present").addEventListener("click", (e) => simControl(e.target, { action: "present" }));
  $("sim-swap-blank").addEventListener("click", (e) => simControl(e.target, { action: "swap-blank" }));
  $("sim-status").addEventListener("click", (e) => simControl(e.target, { action: "status" }));
  $("sim-swap").addEventListener("click", (e) =>
    simControl(e.target, { action: "swap", image: $("sim-image").value.trim() }));
  $("sim-fault-set").addEventListener("click", (e) =>
    simControl(e.target, { action: "fault", options: $("sim-fault").value.trim() }));
  $("trace-clear").addEventListener("click", () => { $("trace").textContent = ""; lastJob = null; });
  selectBlock(4);
  loadState();
  followTrace();
  followCard();
  act(null, "card-error", "/api/card", {}, (r) => setCard(r.serial));
}

document.addEventListener("DOMContentLoaded", wire);
