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
