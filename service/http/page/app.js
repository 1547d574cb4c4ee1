// The boards, live: one card per board, drawn from the event stream, switched through the API.
// Every outside text (labels, messages) goes in as text, never as markup.
"use strict";

const boardsElement = document.getElementById("boards");
const connection = document.getElementById("connection");
const boards = new Map(); // id -> the board's last BOARD object
let source = null;
let retry = null;

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, value);
  if (text !== undefined) e.textContent = text;
  return e;
}

function stateText(board) {
  if (board.confirmed === null) return "State unknown: " + (board.problem || "no frame sent yet");
  const when = board.changed ? new Date(board.changed).toLocaleTimeString() : "";
  const parts = ["Frame " + board.frame];
  parts.push(board.confirmed ? "confirmed" : "not confirmed (may not have arrived)");
  if (when) parts.push("changed " + when);
  return parts.join(" · ");
}

function outputUrl(board, output) {
  return "/api/boards/" + encodeURIComponent(board.id) + "/outputs/" + output.number;
}

async function send(board, output, url, body, errorLine, controls) {
  errorLine.textContent = "";
  controls.forEach((c) => (c.disabled = true));
  try {
    const answer = await fetch(url, {
      method: "POST",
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
      // Found again by id: the card may have been redrawn while the request was away.
      const line = document.getElementById(errorLine.id);
      if (line) line.textContent = detail;
      if (json && json.board) update(json.board);
      return;
    }
    update(json);
  } catch (e) {
    const line = document.getElementById(errorLine.id);
    if (line) line.textContent = "The service did not answer: " + e.message;
  } finally {
    controls.forEach((c) => (c.disabled = false));
  }
}

function card(board) {
  const id = "board-" + board.id;
  const section = element("section", { class: "card", id: id, "aria-labelledby": id + "-title" });
  section.append(element("h2", { id: id + "-title" }, board.label || board.id));
  const state = element("p", { class: "state", id: id + "-state", "aria-live": "polite" });
  section.append(state);
  const list = element("ul", { class: "outputs" });
  for (const output of board.outputs) {
    const base = id + "-" + output.number;
    const item = element("li");
    const label = element("span", { class: "label", id: base + "-label" }, output.label || "Output " + output.number);
    const toggle = element("button", {
      type: "button",
      role: "switch",
      class: "switch",
      id: base + "-switch",
      "aria-labelledby": base + "-label",
      "aria-describedby": base + "-error",
    });
    const error = element("p", { class: "error", id: base + "-error", role: "alert" });
    const controls = [toggle];
    toggle.addEventListener("click", () => {
      const now = boards.get(board.id);
      const on = now && now.outputs[output.number - 1].on;
      const body = on === null || on === undefined ? "TOGGLE" : on ? "OFF" : "ON";
      send(board, output, outputUrl(board, output), body, error, controls);
    });
    item.append(label);
    if (output.pulse) {
      const pulse = element("button", { type: "button", class: "pulse", id: base + "-pulse" },
                            "Pulse " + output.pulse);
      pulse.setAttribute("aria-label", "Pulse " + (output.label || "output " + output.number) +
                                       " for " + output.pulse);
      controls.push(pulse);
      pulse.addEventListener("click", () =>
        send(board, output, outputUrl(board, output) + "/pulse", "", error, controls));
      item.append(pulse);
    }
    item.append(toggle, error);
    list.append(item);
  }
  section.append(list);
  return section;
}

// Brings a board's card up to date in place, so that focus and messages stay where they are.
function update(board) {
  boards.set(board.id, board);
  let section = document.getElementById("board-" + board.id);
  if (!section) {
    section = card(board);
    boardsElement.append(section);
  }
  const state = document.getElementById("board-" + board.id + "-state");
  state.textContent = stateText(board);
  state.className = "state" + (board.confirmed === null ? " unknown" : board.confirmed ? "" : " unconfirmed");
  for (const output of board.outputs) {
    const toggle = document.getElementById("board-" + board.id + "-" + output.number + "-switch");
    if (output.on === null) {
      toggle.setAttribute("aria-checked", "mixed");
      toggle.classList.add("unknown");
      toggle.title = "State unknown";
    } else {
      toggle.setAttribute("aria-checked", output.on ? "true" : "false");
      toggle.classList.remove("unknown");
      toggle.title = output.on ? "On" : "Off";
    }
  }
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

function connect() {
  if (source) source.close();
  source = new EventSource("/api/events");
  source.addEventListener("open", () => {
    connection.textContent = "Live";
    connection.classList.remove("lost");
  });
  source.addEventListener("boards", (event) => showAll(JSON.parse(event.data).boards));
  source.addEventListener("board", (event) => update(JSON.parse(event.data)));
  source.addEventListener("error", () => {
    connection.textContent = "Connection lost; reconnecting…";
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
