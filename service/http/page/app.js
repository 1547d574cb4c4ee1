// The boards, live: one card per board, drawn from the event stream, switched through the API.
// Every outside text (labels, messages) goes in as text, never as markup.
"use strict";

const boardsElement = document.getElementById("boards");
const connection = document.getElementById("connection");
const boards = new Map(); // id -> the board's last BOARD object
let source = null;
let retry = null;
let live = false; // whether the event stream is open: without it, nothing here can be trusted

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

function outputName(board, output) {
  return output.label || "Output " + output.number;
}

function stateText(board) {
  if (board.confirmed === null) {
    return "State unknown: set all four outputs once (below) to bring the board to a known state.";
  }
  const when = board.changed ? new Date(board.changed).toLocaleTimeString() : "";
  const parts = ["Frame " + board.frame];
  parts.push(board.confirmed ? "confirmed" : "not confirmed (may not have arrived)");
  if (when) parts.push("changed " + when);
  return parts.join(" · ");
}

// A message in one sentence, with the service's own words behind a disclosure: a line failure
// names paths and commands that a phone's screen has no room for.
function showMessage(target, sentence, details) {
  target.replaceChildren();
  if (!sentence) return;
  target.append(element("span", {}, sentence));
  if (details && details !== sentence) {
    const more = element("details", { class: "details" });
    more.append(element("summary", {}, "Details"), element("p", {}, details));
    target.append(more);
  }
}

// What a refusal means to someone holding a phone, from its status.
function sentenceFor(status, detail) {
  switch (status) {
    case 409:
      return "The state of this board is not known: set all four outputs first.";
    case 502:
      return "The board's line failed, so the change may not have arrived.";
    case 503:
      return "The service is busy with this board; try again in a moment.";
    case 403:
      return "You may not switch this board.";
    default:
      return detail || "The service refused the change.";
  }
}

async function send(boardId, url, method, body, errorLine) {
  showMessage(errorLine, "");
  setBusy(boardId, true);
  try {
    const answer = await fetch(url, {
      method: method,
      body: body,
      headers: { "Content-Type": "text/plain" },
      credentials: "same-origin",
    });
    const json = await answer.json().catch(() => null);
    if (answer.status === 401) {
      window.location.assign("/login");
      return;
    }
    if (!answer.ok) {
      const detail = json && json.detail ? json.detail : answer.statusText;
      if (json && json.board) update(json.board);
      // Found again by id: the card may have been redrawn while the request was away.
      const line = document.getElementById(errorLine.id);
      if (line) showMessage(line, sentenceFor(answer.status, detail), detail);
      if (answer.status === 409) {
        const setAll = document.getElementById("board-" + boardId + "-setall");
        if (setAll) setAll.open = true;
      }
      return;
    }
    update(json);
  } catch (e) {
    const line = document.getElementById(errorLine.id);
    if (line) {
      showMessage(line, "The service could not be reached, so the change may not have been made.",
                  e.message);
    }
  } finally {
    setBusy(boardId, false);
  }
}

// The controls of one card, while a request of it is away or the stream is down.
function setBusy(boardId, busy) {
  const section = document.getElementById("board-" + boardId);
  if (!section) return;
  if (busy) section.dataset.busy = "true";
  else delete section.dataset.busy;
  enableControls(section);
}

function enableControls(section) {
  const off = !live || section.dataset.busy === "true";
  for (const control of section.querySelectorAll("button, input")) control.disabled = off;
}

function outputUrl(board, output) {
  return "/api/boards/" + encodeURIComponent(board.id) + "/outputs/" + output.number;
}

function boardUrl(board) {
  return "/api/boards/" + encodeURIComponent(board.id);
}

function outputItem(board, output, id) {
  const base = id + "-" + output.number;
  const item = element("li");
  const label = element("span", { class: "label", id: base + "-label" }, outputName(board, output));
  // Part of the switch's name while the state is unknown: a switch is on or off, so an unknown
  // state is said in words rather than by a third value.
  const unknown = element("span", { class: "visually-hidden", id: base + "-unknown" });
  const toggle = element("button", {
    type: "button",
    role: "switch",
    class: "switch",
    id: base + "-switch",
    "aria-checked": "false",
    "aria-labelledby": base + "-label " + base + "-unknown",
    "aria-describedby": base + "-error",
  });
  const error = element("div", { class: "error", id: base + "-error", role: "alert" });
  toggle.addEventListener("click", () => {
    const now = boards.get(board.id);
    const on = now && now.outputs[output.number - 1].on;
    const body = on === null || on === undefined ? "TOGGLE" : on ? "OFF" : "ON";
    send(board.id, outputUrl(board, output), "POST", body, error);
  });
  item.append(label, unknown);
  if (output.pulse) {
    const pulse = element("button", { type: "button", class: "pulse", id: base + "-pulse" },
                          "Pulse " + output.pulse);
    pulse.setAttribute("aria-label", "Pulse " + outputName(board, output) + " for " + output.pulse);
    pulse.addEventListener("click", () =>
      send(board.id, outputUrl(board, output) + "/pulse", "POST", "", error));
    item.append(pulse);
  }
  item.append(toggle, error);
  return item;
}

// All four outputs in one frame: the way out of an unknown state, and there at any time.
function setAllControl(board, id) {
  const setAll = element("details", { class: "setall", id: id + "-setall" });
  setAll.append(element("summary", {}, "Set all outputs"));
  const form = element("form", { class: "setall-form" });
  const boxes = [];
  for (const output of board.outputs) {
    const box = element("input", { type: "checkbox", id: id + "-set-" + output.number });
    const label = element("label", { for: box.id });
    label.append(box, element("span", {}, " " + outputName(board, output) + " on"));
    boxes.push(box);
    form.append(label);
  }
  const error = element("div", { class: "error", id: id + "-setall-error", role: "alert" });
  const sendAll = element("button", { type: "submit", id: id + "-setall-send" }, "Send to all four");
  form.append(sendAll, error);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const digits = boxes.map((b) => (b.checked ? "1" : "0")).join("");
    send(board.id, boardUrl(board), "PUT", digits, error);
  });
  setAll.append(form);
  // Opened, it starts from the board as it is (all off while unknown).
  setAll.addEventListener("toggle", () => {
    if (!setAll.open) return;
    const now = boards.get(board.id) || board;
    now.outputs.forEach((o, i) => (boxes[i].checked = o.on === true));
  });
  return setAll;
}

function card(board) {
  const id = "board-" + board.id;
  const section = element("section", { class: "card", id: id, "aria-labelledby": id + "-title" });
  const head = element("div", { class: "card-head" });
  head.append(element("h2", { id: id + "-title" }, board.label || board.id));
  const allOff = element("button", { type: "button", class: "alloff", id: id + "-alloff" }, "All off");
  allOff.setAttribute("aria-label", "All off: " + (board.label || board.id));
  head.append(allOff);
  section.append(head);
  section.append(element("p", { class: "state", id: id + "-state", "aria-live": "polite" }));
  section.append(element("div", { class: "error", id: id + "-problem", role: "alert" }));
  const list = element("ul", { class: "outputs" });
  for (const output of board.outputs) list.append(outputItem(board, output, id));
  section.append(list);
  section.append(setAllControl(board, id));
  const boardError = element("div", { class: "error", id: id + "-error", role: "alert" });
  section.append(boardError);
  allOff.addEventListener("click", () => send(board.id, boardUrl(board), "PUT", "0000", boardError));
  return section;
}

// What makes an earlier refusal moot: any change of the state itself.
function stateKey(board) {
  return [board.frame, board.confirmed, board.changed, board.problem].join("|");
}

// Brings a board's card up to date in place, so that focus and messages stay where they are.
function update(board) {
  const before = boards.get(board.id);
  boards.set(board.id, board);
  const id = "board-" + board.id;
  let section = document.getElementById(id);
  if (!section) {
    section = card(board);
    boardsElement.append(section);
  }
  if (before && stateKey(before) !== stateKey(board)) {
    for (const line of section.querySelectorAll(".error")) showMessage(line, "");
    // The set-all control starts again from the board as it now is, unless nothing is known.
    if (board.confirmed !== null) {
      for (const output of board.outputs) {
        const box = document.getElementById(id + "-set-" + output.number);
        if (box) box.checked = output.on === true;
      }
    }
  }
  const known = board.confirmed !== null;
  const state = document.getElementById(id + "-state");
  state.textContent = stateText(board);
  state.className = "state" + (!known ? " unknown" : board.confirmed ? "" : " unconfirmed");
  showMessage(document.getElementById(id + "-problem"),
              board.error ? "The board's line failed at the last change." : "", board.error);
  const setAll = document.getElementById(id + "-setall");
  if (!known && !(before && before.confirmed === null)) setAll.open = true;
  for (const output of board.outputs) {
    const base = id + "-" + output.number;
    const toggle = document.getElementById(base + "-switch");
    const unknown = document.getElementById(base + "-unknown");
    toggle.setAttribute("aria-checked", output.on === true ? "true" : "false");
    toggle.classList.toggle("unknown", output.on === null);
    unknown.textContent = output.on === null ? ", state unknown" : "";
    toggle.title = output.on === null ? "State unknown" : output.on ? "On" : "Off";
  }
  enableControls(section);
  showHistory(board);
}

// Who switched a board, from the switch log (GET /api/log): the last change in words ("Pump on
// by ada, 2 min ago, from the page") and the few before it, in one element of the card.
const faceWords = {
  window: "from the window", vostemctl: "from vostemctl", mqtt: "over MQTT", http: "from the page",
  "pulse-end": "at a pulse's end", "auto-off": "by its auto-off", start: "at start",
  restore: "restored at start",
};

function ago(time) {
  const seconds = Math.max(0, Math.round((Date.now() - new Date(time).getTime()) / 1000));
  if (seconds < 60) return "just now";
  if (seconds < 3600) return Math.round(seconds / 60) + " min ago";
  if (seconds < 86400) return Math.round(seconds / 3600) + " h ago";
  return new Date(time).toLocaleString();
}

function changeText(board, record) {
  const switched = [];
  if (record.after) {
    for (const output of board.outputs) {
      const i = output.number - 1;
      if (!record.before || record.before[i] !== record.after[i]) {
        switched.push((output.label || "Output " + output.number) + (record.after[i] === "1" ? " on" : " off"));
      }
    }
  }
  const what = record.outcome === "confirmed" || record.outcome === "unconfirmed"
    ? (switched.length ? switched.join(", ") : "All outputs as they were")
    : (record.outcome === "failed" ? "Failed" : "Refused") + (record.reason ? " (" + record.reason + ")" : "");
  // Without logins every HTTP change is "loopback": that names nobody.
  const named = record.who && !(record.face === "http" && record.who === "loopback");
  const who = named ? " by " + record.who : "";
  return what + who + ", " + ago(record.time) + ", " + (faceWords[record.face] || record.face);
}

async function showHistory(board) {
  const id = "board-" + board.id + "-history";
  let history = document.getElementById(id);
  if (!history) {
    const section = document.getElementById("board-" + board.id);
    history = element("details", { class: "history", id: id });
    history.append(element("summary", { id: id + "-last" }, "No change logged yet"));
    history.append(element("ol", { id: id + "-list" }));
    section.append(history);
  }
  const answer = await fetch("/api/log?limit=6&board=" + encodeURIComponent(board.id),
                             { credentials: "same-origin" }).catch(() => null);
  if (!answer || !answer.ok) return;
  const records = await answer.json().catch(() => []);
  const now = boards.get(board.id) || board;
  const last = document.getElementById(id + "-last");
  const list = document.getElementById(id + "-list");
  if (!last || !list || !records.length) return;
  last.textContent = changeText(now, records[records.length - 1]);
  list.replaceChildren(...records.slice(0, -1).reverse().map((r) => element("li", {}, changeText(now, r))));
}

function showAll(list) {
  boardsElement.replaceChildren();
  boards.clear();
  for (const board of list) update(board);
  if (list.length === 0) boardsElement.append(element("p", {}, "No boards are configured."));
  boardsElement.setAttribute("aria-busy", "false");
}

function setLive(now) {
  live = now;
  document.body.classList.toggle("offline", !now);
  for (const section of boardsElement.querySelectorAll("section.card")) enableControls(section);
}

function connect() {
  if (source) source.close();
  source = new EventSource("/api/events");
  source.addEventListener("open", () => {
    connection.textContent = "Live";
    connection.classList.remove("lost");
  });
  source.addEventListener("boards", (event) => {
    setLive(true);
    showAll(JSON.parse(event.data).boards);
  });
  source.addEventListener("board", (event) => update(JSON.parse(event.data)));
  source.addEventListener("error", () => {
    // What the page shows may be old now: nothing is switched from it until the stream is back
    // and has sent every board again.
    setLive(false);
    connection.textContent =
      "The service cannot be reached; retrying. The switches work again once it answers.";
    connection.classList.add("lost");
    if (source.readyState === EventSource.CLOSED) {
      // The browser gave up (the service refused the stream): ask why, then try again.
      clearTimeout(retry);
      retry = setTimeout(async () => {
        const answer = await fetch("/api/boards", { credentials: "same-origin" }).catch(() => null);
        if (answer && answer.status === 401) window.location.assign("/login");
        else connect();
      }, 2000);
    }
  });
}

connect();
