// The demo page: joins a room on the signaling server, lists the
// participants and relays chat through the room. Media: when the server
// drives a media server (feature "mcu"), the page publishes its camera with
// an offer to its own session and receives every other participant's
// stream by requesting an offer from that participant's session; without
// one, it sets up one peer-to-peer WebRTC connection per other participant.
// Either way offers, answers and ICE candidates travel as messages through
// the signaling server.
"use strict";

const params = new URLSearchParams(location.search);
const roomId = params.get("room") || "demo";
const displayName = params.get("name") || "Guest " + Math.floor(100 + Math.random() * 900);

const state = {
  ws: null,
  sessionId: null,
  nextId: 1,
  localStream: null,
  mcu: false,              // the server sends media through a media server
  participants: new Map(), // public session id -> {name, userid}
  peers: new Map(),        // public session id -> Peer receiving that session's media
  publisher: null,         // with "mcu": the Peer that sends the camera to the media server
  offerRequests: new Map(), // id of a pending "requestoffer" -> public session id
};
window.demo = state; // for the browser test and for curious developers

const $ = (id) => document.getElementById(id);

function setStatus(text, kind) {
  $("status").textContent = text;
  $("status").dataset.state = kind || "info";
}

function send(message) {
  message.id = String(state.nextId++);
  state.ws.send(JSON.stringify(message));
  return message.id;
}

function sendTo(sessionId, data) {
  return send({type: "message", message: {recipient: {type: "session", sessionid: sessionId}, data: data}});
}

function newSid() {
  return String(Date.now()) + Math.floor(Math.random() * 1000);
}

// Participants and chat.

function nameOf(sessionId) {
  const p = state.participants.get(sessionId);
  return p ? p.name : "someone";
}

function renderParticipants() {
  const list = $("participants");
  list.replaceChildren();
  for (const [sessionId, p] of state.participants) {
    const li = document.createElement("li");
    li.dataset.session = sessionId;
    li.textContent = p.name + (sessionId === state.sessionId ? " (you)" : "");
    list.appendChild(li);
  }
}

function addChat(from, text) {
  const li = document.createElement("li");
  const who = document.createElement("span");
  who.className = "from";
  who.textContent = from;
  const what = document.createElement("span");
  what.className = "text";
  what.textContent = text;
  li.append(who, what);
  $("chat").appendChild(li);
  li.scrollIntoView({block: "nearest"});
}

$("chat-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const text = $("chat-input").value.trim();
  if (!text) return;
  // The server does not echo room messages to their sender.
  send({type: "message", message: {recipient: {type: "room"}, data: {type: "chat", text: text}}});
  addChat(displayName + " (you)", text);
  $("chat-input").value = "";
});

// Peer connections. Peer to peer: one connection per other participant,
// sending and receiving; the participant with the smaller session id makes
// the offer, so that both sides never offer at once. Through the media
// server: one sending connection (the publisher, negotiated with the own
// session) and one receiving connection per other participant (negotiated
// with that participant's session, which the media server offers).

class Peer {
  // sessionId: the participant whose media this connection receives (the
  // own session for the publisher); signalTo: the session its offers,
  // answers and candidates are addressed to; sending: whether it sends the
  // camera; receiving: whether it shows what it receives.
  constructor(sessionId, {signalTo = sessionId, sending = true, receiving = true} = {}) {
    this.sessionId = sessionId;
    this.signalTo = signalTo;
    this.sid = null;
    this.pending = []; // candidates received before the remote description
    this.pc = new RTCPeerConnection({iceServers: []});
    if (sending && state.localStream) {
      for (const track of state.localStream.getTracks()) this.pc.addTrack(track, state.localStream);
    }
    this.pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      sendTo(this.signalTo, {type: "candidate", roomType: "video", sid: this.sid, payload: {candidate: {
        candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid,
        sdpMLineIndex: event.candidate.sdpMLineIndex}}});
    };
    if (receiving) this.pc.ontrack = (event) => this.showStream(event.streams[0] || new MediaStream([event.track]));
    this.pc.onconnectionstatechange = () => {
      const tile = this.tile();
      if (tile) tile.dataset.connection = this.pc.connectionState;
    };
  }

  tile() {
    return document.querySelector('figure.remote[data-session="' + CSS.escape(this.sessionId) + '"]');
  }

  showStream(stream) {
    let tile = this.tile();
    if (!tile) {
      tile = document.createElement("figure");
      tile.className = "tile remote";
      tile.dataset.session = this.sessionId;
      const video = document.createElement("video");
      video.autoplay = true;
      video.playsInline = true;
      const caption = document.createElement("figcaption");
      tile.append(video, caption);
      $("videos").appendChild(tile);
    }
    tile.querySelector("figcaption").textContent = nameOf(this.sessionId);
    const video = tile.querySelector("video");
    if (video.srcObject !== stream) {
      video.srcObject = stream;
      video.play().catch(() => {
        // Autoplay with sound may need a click on the page first.
        setStatus("Click the page to start the sound of the other participants", "joined");
        document.addEventListener("click", () => video.play(), {once: true});
      });
    }
  }

  async offer() {
    this.sid = newSid();
    if (!state.localStream) {
      this.pc.addTransceiver("audio", {direction: "recvonly"});
      this.pc.addTransceiver("video", {direction: "recvonly"});
    }
    await this.pc.setLocalDescription(await this.pc.createOffer());
    sendTo(this.signalTo, {type: "offer", roomType: "video", sid: this.sid,
                           payload: {type: "offer", sdp: this.pc.localDescription.sdp}});
  }

  async receive(data) {
    const payload = data.payload || {};
    if (data.type === "offer") {
      this.sid = data.sid;
      await this.pc.setRemoteDescription({type: "offer", sdp: payload.sdp});
      await this.flushCandidates();
      await this.pc.setLocalDescription(await this.pc.createAnswer());
      sendTo(this.signalTo, {type: "answer", roomType: "video", sid: this.sid,
                             payload: {type: "answer", sdp: this.pc.localDescription.sdp}});
    } else if (data.type === "answer") {
      await this.pc.setRemoteDescription({type: "answer", sdp: payload.sdp});
      await this.flushCandidates();
    } else if (data.type === "candidate" && payload.candidate) {
      if (this.pc.remoteDescription) await this.pc.addIceCandidate(payload.candidate);
      else this.pending.push(payload.candidate);
    }
  }

  async flushCandidates() {
    for (const c of this.pending.splice(0)) await this.pc.addIceCandidate(c);
  }

  close() {
    this.pc.close();
    const tile = this.tile();
    if (tile) tile.remove();
  }
}

function peerFor(sessionId) {
  let peer = state.peers.get(sessionId);
  if (!peer) {
    peer = state.mcu ? new Peer(sessionId, {sending: false}) : new Peer(sessionId);
    state.peers.set(sessionId, peer);
  }
  return peer;
}

// Through the media server.

function publish() {
  if (!state.localStream || state.publisher) return;
  state.publisher = new Peer(state.sessionId, {signalTo: state.sessionId, receiving: false});
  state.publisher.offer().catch((e) => console.error("publishing failed", e));
}

// Asks the media server for an offer of the participant's stream. It fails
// while the participant has not published yet (or its media is not flowing
// yet): the request is repeated as long as the participant is in the room.
function requestOffer(sessionId) {
  if (!state.participants.has(sessionId) || state.peers.has(sessionId)) return;
  if ([...state.offerRequests.values()].includes(sessionId)) return;
  const id = sendTo(sessionId, {type: "requestoffer", roomType: "video"});
  state.offerRequests.set(id, sessionId);
}

function forgetOfferRequests(sessionId) {
  for (const [id, other] of state.offerRequests) {
    if (other === sessionId) state.offerRequests.delete(id);
  }
}

function offerRequestFailed(id) {
  const sessionId = state.offerRequests.get(id);
  if (sessionId === undefined) return false;
  state.offerRequests.delete(id);
  setTimeout(() => requestOffer(sessionId), 2000);
  return true;
}

// Signaling messages.

function onEvent(event) {
  if (event.target !== "room") return;
  if (event.type === "join") {
    for (const entry of event.join || []) {
      const user = entry.user || {};
      state.participants.set(entry.sessionid, {name: user.displayname || entry.userid || "Guest",
                                               userid: entry.userid});
      if (entry.sessionid === state.sessionId || state.peers.has(entry.sessionid)) continue;
      if (state.mcu) {
        requestOffer(entry.sessionid);
      } else if (state.sessionId < entry.sessionid) {
        peerFor(entry.sessionid).offer().catch((e) => console.error("offer failed", e));
      }
    }
    renderParticipants();
  } else if (event.type === "leave") {
    for (const sessionId of event.leave || []) {
      state.participants.delete(sessionId);
      forgetOfferRequests(sessionId);
      const peer = state.peers.get(sessionId);
      if (peer) peer.close();
      state.peers.delete(sessionId);
    }
    renderParticipants();
  }
}

function onMessage(message) {
  const from = message.sender && message.sender.sessionid;
  const data = message.data || {};
  if (data.type === "chat") {
    addChat(nameOf(from), String(data.text));
  } else if (from && ["offer", "answer", "candidate"].includes(data.type)) {
    // Through the media server, what comes from the own session is for the
    // publisher; offers and candidates of another session are for the
    // connection that receives its stream.
    if (state.mcu && data.type === "offer") forgetOfferRequests(from);
    const peer = state.mcu && from === state.sessionId ? state.publisher : peerFor(from);
    if (peer) peer.receive(data).catch((e) => console.error("negotiation failed", e));
  }
}

async function connect(config) {
  const response = await fetch("demo/token", {method: "POST", headers: {"Content-Type": "application/json"},
                                              body: JSON.stringify({displayname: displayName})});
  if (!response.ok) throw new Error("the demo backend refused a token: " + response.status);
  const credentials = await response.json();
  $("local-name").textContent = displayName + " (you)";

  const ws = new WebSocket(config.signaling);
  state.ws = ws;
  ws.onmessage = (event) => {
    const msg = JSON.parse(event.data);
    switch (msg.type) {
      case "welcome":
        state.mcu = (msg.welcome.features || []).includes("mcu");
        send({type: "hello", hello: {version: "2.0", auth: {url: config.backend,
                                                             params: {token: credentials.token}}}});
        break;
      case "hello":
        state.sessionId = msg.hello.sessionid;
        state.mcu = ((msg.hello.server || {}).features || []).includes("mcu");
        send({type: "room", room: {roomid: roomId, sessionid: state.sessionId}});
        break;
      case "room":
        if (msg.room.roomid) {
          setStatus("In room " + msg.room.roomid + " as " + displayName, "joined");
          $("chat-input").disabled = false;
          $("chat-send").disabled = false;
          if (state.mcu) publish();
        }
        break;
      case "event":
        onEvent(msg.event);
        break;
      case "message":
        onMessage(msg.message);
        break;
      case "bye":
        setStatus("The server ended the session (" + (msg.bye.reason || "bye") + ")", "error");
        break;
      case "error":
        if (offerRequestFailed(msg.id)) break;
        setStatus("Error from the server: " + msg.error.message + " (" + msg.error.code + ")", "error");
        break;
    }
  };
  ws.onclose = () => {
    if ($("status").dataset.state !== "error") setStatus("Disconnected from the signaling server", "error");
    $("chat-input").disabled = true;
    $("chat-send").disabled = true;
  };
  ws.onerror = () => setStatus("Could not reach the signaling server at " + config.signaling, "error");
}

async function start() {
  const config = await (await fetch("demo/config")).json();
  try {
    state.localStream = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
    $("local-video").srcObject = state.localStream;
  } catch (e) {
    // Without a camera the page still joins and receives the others.
    console.warn("no camera or microphone", e);
  }
  await connect(config);
}

start().catch((e) => setStatus("Failed: " + e.message, "error"));
