// The boards, live: one card per board, drawn from the event stream, switched through the API.
// Every outside text (labels, messages) goes in as text, never as markup.
"use strict";

const boardsElement = document.getElementById("boards");
const connection = document.getElementById("connection");
const boards = new Map(); // id -> the board's last BOARD object
let source = null;
let retry = null;
let live = false; // whether the event stream is open: without it, nothing here can be trusted

// The service's clock as this device sees it. Auto-off deadlines and change times are the
// service's; a phone's own clock may be minutes off, which would make a countdown lie. Each answer's
// Date header gives the service's time to the second, somewhere between when the request left and
// when its answer came: every answer narrows the window the offset lies in, and the middle of it
// is used (a second at worst, better with every answer). An answer outside the window means one
// of the clocks was set since: the window starts again from it.
const clock = { low: -Infinity, high: Infinity };

function noteServerTime(answer, sentAt) {
  const date = Date.parse(answer.headers.get("Date") || "");
  if (Number.isNaN(date)) return;
  const low = date - Date.now();
  const high = date + 1000 - sentAt;
  if (low > clock.high || high < clock.low) {
    clock.low = low;
    clock.high = high;
  } else {
    clock.low = Math.max(clock.low, low);
    clock.high = Math.min(clock.high, high);
  }
}

function serverNow() {
  const offset = Number.isFinite(clock.low) ? (clock.low + clock.high) / 2 : 0;
  return Date.now() + offset;
}

// Every request of the page, so that each answer also sets the clock.
async function ask(url, options) {
  const sentAt = Date.now();
  const answer = await fetch(url, Object.assign({ credentials: "same-origin" }, options));
  noteServerTime(answer, sentAt);
  return answer;
}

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

// What a refusal means to someone holding a phone, from its status. A 409 is either a change of
// one output while the board's state is unknown, or a change a rule of the board forbids (an
// interlock, a kept output): the page sends all four outputs whenever it sends a whole board, so
// a whole board's 409 is always a rule; so is one output's while the state is known. The
// service's own sentence names the outputs and the rule in words made for this.
function sentenceFor(status, detail, rule) {
  switch (status) {
    case 409:
      if (rule) return detail;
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
  const whole = method === "PUT";
  try {
    const answer = await ask(url, {
      method: method,
      body: body,
      headers: { "Content-Type": "text/plain" },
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
      const known = boards.get(boardId);
      const rule = whole || (known !== undefined && known.confirmed !== null);
      if (line) showMessage(line, sentenceFor(answer.status, detail, rule), detail);
      if (answer.status === 409 && !rule) {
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

// A kept output's controls stay off whatever else: no face switches it.
function enableControls(section) {
  const off = !live || section.dataset.busy === "true";
  for (const control of section.querySelectorAll("button, input")) {
    control.disabled = off || control.dataset.kept === "true";
  }
}

function outputUrl(board, output) {
  return "/api/boards/" + encodeURIComponent(board.id) + "/outputs/" + output.number;
}

function boardUrl(board) {
  return "/api/boards/" + encodeURIComponent(board.id);
}

// "kept on" or "kept off" for an output the registry keeps; nothing for one that may be switched.
function keptText(output) {
  return output.keep ? "kept " + output.keep : "";
}

// The four digits of a board's "All off": every output off but those kept on, which keep their
// value, as "all" means on every other face.
function allOffDigits(board) {
  return board.outputs.map((o) => (o.keep === "on" ? "1" : "0")).join("");
}

function outputItem(board, output, id) {
  const base = id + "-" + output.number;
  const item = element("li", { id: base });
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
    "aria-describedby": base + "-note " + base + "-error",
  });
  // What the registry says of the output, in a line under its name: that it is kept, or when its
  // auto-off ends it (written by update() and the countdown's tick).
  const note = element("span", { class: "note", id: base + "-note" });
  const error = element("div", { class: "error", id: base + "-error", role: "alert" });
  const kept = Boolean(output.keep);
  if (kept) {
    // Focusable still, so that a screen reader finds it and hears why it does not switch.
    toggle.setAttribute("aria-disabled", "true");
    note.textContent = keptText(output);
  }
  toggle.addEventListener("click", () => {
    if (kept) return;
    const now = boards.get(board.id);
    const on = now && now.outputs[output.number - 1].on;
    const body = on === null || on === undefined ? "TOGGLE" : on ? "OFF" : "ON";
    send(board.id, outputUrl(board, output), "POST", body, error);
  });
  const name = element("span", { class: "name" });
  name.append(label, unknown, note);
  item.append(name);
  if (output.pulse && !kept) {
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

// The board's interlocks as groups of its outputs: sets that share an output are one group, so
// that every output is drawn once. Each group: its output numbers in the board's order, and its
// sets.
function interlockGroups(board) {
  const groups = [];
  for (const set of board.interlocks || []) {
    const joined = groups.filter((g) => set.some((n) => g.numbers.has(n)));
    const group = { numbers: new Set(set), sets: [set] };
    for (const other of joined) {
      other.numbers.forEach((n) => group.numbers.add(n));
      group.sets.unshift(...other.sets);
      groups.splice(groups.indexOf(other), 1);
    }
    groups.push(group);
  }
  return groups;
}

// "up / down — one at a time", for one set.
function setText(board, set) {
  return set.map((n) => outputName(board, board.outputs[n - 1])).join(" / ") + " — one at a time";
}

// The outputs in the board's order, those of an interlock together in a bordered group that
// says so and gives the dead time: what the service will do when one of them is switched on.
function outputList(board, id) {
  const list = element("ul", { class: "outputs" });
  const groups = interlockGroups(board);
  const drawn = new Set();
  groups.forEach((group, g) => {
    group.first = Math.min(...group.numbers);
    group.id = id + "-group-" + (g + 1);
  });
  for (const output of board.outputs) {
    if (drawn.has(output.number)) continue;
    const group = groups.find((gr) => gr.first === output.number);
    if (!group) {
      list.append(outputItem(board, output, id));
      continue;
    }
    const item = element("li", { class: "group-item" });
    const box = element("div", { class: "group", role: "group", id: group.id,
                                 "aria-labelledby": group.id + "-title" });
    const title = element("div", { class: "group-title", id: group.id + "-title" });
    for (const set of group.sets) title.append(element("span", {}, setText(board, set)));
    if (board.dead_time) {
      title.append(element("span", { class: "dead-time" },
                            "off for " + board.dead_time + " before the other goes on"));
    }
    const inner = element("ul", { class: "outputs" });
    for (const other of board.outputs) {
      if (!group.numbers.has(other.number)) continue;
      inner.append(outputItem(board, other, id));
      drawn.add(other.number);
    }
    box.append(title, inner);
    item.append(box);
    list.append(item);
  }
  return list;
}

// All four outputs in one frame: the way out of an unknown state, and there at any time. A kept
// output's box is fixed at its kept value: the service refuses any other.
function setAllControl(board, id) {
  const setAll = element("details", { class: "setall", id: id + "-setall" });
  setAll.append(element("summary", {}, "Set all outputs"));
  const form = element("form", { class: "setall-form" });
  const error = element("div", { class: "error", id: id + "-setall-error", role: "alert" });
  const boxes = [];
  for (const output of board.outputs) {
    const box = element("input", { type: "checkbox", id: id + "-set-" + output.number });
    const label = element("label", { for: box.id });
    let text = " " + outputName(board, output) + " on";
    if (output.keep) {
      box.dataset.kept = "true";
      box.checked = output.keep === "on";
      text = " " + outputName(board, output) + " " + keptText(output);
    }
    label.append(box, element("span", {}, text));
    boxes.push(box);
    form.append(label);
    // A refusal of the value sent is moot once the value is changed.
    box.addEventListener("change", () => showMessage(error, ""));
  }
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
    now.outputs.forEach((o, i) => setBox(boxes[i], o));
  });
  return setAll;
}

// A set-all box from the board as it is: a kept output's at its kept value whatever is known.
function setBox(box, output) {
  box.checked = output.keep ? output.keep === "on" : output.on === true;
}

function card(board) {
  const id = "board-" + board.id;
  const section = element("section", { class: "card", id: id, "aria-labelledby": id + "-title" });
  const head = element("div", { class: "card-head" });
  head.append(element("h2", { id: id + "-title" }, board.label || board.id));
  const allOff = element("button", { type: "button", class: "alloff", id: id + "-alloff" }, "All off");
  const keptOn = board.outputs.filter((o) => o.keep === "on").map((o) => outputName(board, o));
  allOff.setAttribute("aria-label", "All off: " + (board.label || board.id) +
                      (keptOn.length ? ", but " + keptOn.join(", ") + " (kept on)" : ""));
  if (keptOn.length) allOff.title = keptOn.join(", ") + " stay" + (keptOn.length > 1 ? "" : "s") + " on";
  head.append(allOff);
  section.append(head);
  section.append(element("p", { class: "state", id: id + "-state", "aria-live": "polite" }));
  section.append(element("div", { class: "error", id: id + "-problem", role: "alert" }));
  section.append(outputList(board, id));
  section.append(setAllControl(board, id));
  const boardError = element("div", { class: "error", id: id + "-error", role: "alert" });
  section.append(boardError);
  allOff.addEventListener("click", () =>
    send(board.id, boardUrl(board), "PUT", allOffDigits(boards.get(board.id) || board), boardError));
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
  } else if (before && rulesKey(before) !== rulesKey(board)) {
    // The registry was read again with other names or rules: the card is drawn anew for them.
    const drawn = card(board);
    section.replaceWith(drawn);
    section = drawn;
  }
  if (before && stateKey(before) !== stateKey(board)) {
    for (const line of section.querySelectorAll(".error")) showMessage(line, "");
    // The set-all control starts again from the board as it now is, unless nothing is known.
    if (board.confirmed !== null) {
      for (const output of board.outputs) {
        const box = document.getElementById(id + "-set-" + output.number);
        if (box) setBox(box, output);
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
    toggle.title = (output.on === null ? "State unknown" : output.on ? "On" : "Off") +
                   (output.keep ? ", " + keptText(output) : "");
    showNote(board, output);
  }
  enableControls(section);
  showHistory(board);
}

// What the registry gives a card's drawing: names, pulses and rules. The state is not part of it.
function rulesKey(board) {
  return JSON.stringify([board.label, board.interlocks, board.dead_time,
                         board.outputs.map((o) => [o.label, o.pulse, o.keep, o.auto_off])]);
}

// "1:59:58", "4:05": the time left, to the second, rounded up so that 0:00 is the deadline itself.
function clockText(milliseconds) {
  const total = Math.ceil(milliseconds / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = String(total % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + sec : m + ":" + sec;
}

// The line under an output's name: "kept on", or its auto-off: the countdown to the deadline
// the service gives (auto_off_at) while it is on, else how long it may stay on.
function noteText(output) {
  if (output.keep) return keptText(output);
  if (!output.auto_off) return "";
  if (output.on === true && output.auto_off_at) {
    const left = new Date(output.auto_off_at).getTime() - serverNow();
    return left > 0 ? "off in " + clockText(left) : "switching off…";
  }
  return "auto-off after " + output.auto_off;
}

function showNote(board, output) {
  const note = document.getElementById("board-" + board.id + "-" + output.number + "-note");
  if (!note) return;
  const text = noteText(output);
  if (note.textContent !== text) note.textContent = text;
  note.classList.toggle("countdown", output.on === true && Boolean(output.auto_off_at));
}

// The countdowns tick; twice a second, so that a second is never skipped on a busy phone.
setInterval(() => {
  for (const board of boards.values()) {
    for (const output of board.outputs) {
      if (output.auto_off && output.auto_off_at && output.on === true) showNote(board, output);
    }
  }
}, 500);

// Who switched a board, from the switch log (GET /api/log): the last change in words ("Pump on
// by ada, 2 min ago, from the page") and the few before it, in one element of the card.
const faceWords = {
  window: "from the window", vostemctl: "from vostemctl", mqtt: "over MQTT", http: "from the page",
  "pulse-end": "at a pulse's end", "auto-off": "by its auto-off", start: "at start",
  restore: "restored at start",
};

function ago(time) {
  const seconds = Math.max(0, Math.round((serverNow() - new Date(time).getTime()) / 1000));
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
  const answer = await ask("/api/log?limit=6&board=" + encodeURIComponent(board.id))
    .catch(() => null);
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
        const answer = await ask("/api/boards").catch(() => null);
        if (answer && answer.status === 401) window.location.assign("/login");
        else connect();
      }, 2000);
    }
  });
}

connect();
