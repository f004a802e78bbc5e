'use strict';
// The host's side of a stream-multiplexing session, written from the wire
// description: 12-byte big-endian headers (version, type, flags, stream id,
// length), data / window update / ping / go away frames, odd stream ids for
// the dialing side, 256 KiB windows per stream and direction. It checks the
// plugin's side as it goes (windows honoured, no streams opened by the
// plugin) and can bridge a local Unix socket onto new streams, so that an
// ordinary gRPC client runs over the session.

const net = require('node:net');
const { Duplex } = require('node:stream');
const { EventEmitter } = require('node:events');

const TYPE = { DATA: 0, WINDOW_UPDATE: 1, PING: 2, GO_AWAY: 3 };
const FLAG = { SYN: 1, ACK: 2, FIN: 4, RST: 8 };
const WINDOW = 256 * 1024;
const MAX_FRAME = 16 * 1024;

function header(type, flags, stream, length) {
  const h = Buffer.alloc(12);
  h.writeUInt8(0, 0);
  h.writeUInt8(type, 1);
  h.writeUInt16BE(flags, 2);
  h.writeUInt32BE(stream, 4);
  h.writeUInt32BE(length >>> 0, 8);
  return h;
}

class MuxStream extends Duplex {
  constructor(session, id) {
    super({ allowHalfOpen: true });
    this.session = session;
    this.id = id;
    this.sendWindow = WINDOW; // what the plugin lets us send
    this.recvWindow = WINDOW; // what we advertised and the plugin may still send
    this.delivered = 0;       // bytes handed on but not yet acknowledged
    this.pending = [];
    this.acked = false;
    this.remoteFin = false;
    this.wasReset = false;
    this.received = 0;
  }

  _write(chunk, _enc, cb) {
    this.pending.push({ buf: chunk, cb });
    this.flush();
  }

  _final(cb) {
    this.pending.push({ buf: null, cb });
    this.flush();
  }

  flush() {
    while (this.pending.length > 0 && !this.wasReset && !this.session.closed) {
      const p = this.pending[0];
      if (p.buf === null) {
        this.session.send(TYPE.WINDOW_UPDATE, FLAG.FIN, this.id, 0);
        this.pending.shift();
        p.cb();
        continue;
      }
      if (this.sendWindow === 0) return;
      const n = Math.min(this.sendWindow, p.buf.length, MAX_FRAME);
      this.session.send(TYPE.DATA, 0, this.id, n, p.buf.subarray(0, n));
      this.sendWindow -= n;
      p.buf = p.buf.subarray(n);
      if (p.buf.length === 0) {
        this.pending.shift();
        p.cb();
      }
    }
  }

  _read() { this.maybeAck(); }

  maybeAck() {
    if (this.delivered < WINDOW / 2 || this.wasReset || this.session.closed) return;
    const n = this.delivered;
    this.delivered = 0;
    const send = () => {
      if (this.wasReset || this.session.closed) return;
      this.recvWindow += n;
      this.session.send(TYPE.WINDOW_UPDATE, 0, this.id, n);
      this.session.stats.windowUpdatesSent++;
    };
    // A slow host: its updates come late, so the plugin waits on the window.
    if (this.session.ackDelayMs > 0) setTimeout(send, this.session.ackDelayMs);
    else send();
  }

  _destroy(err, cb) {
    if (!this.wasReset && !this.session.closed && !(this.remoteFin && this.writableFinished)) {
      this.session.send(TYPE.WINDOW_UPDATE, FLAG.RST, this.id, 0);
    }
    this.wasReset = true;
    this.session.streams.delete(this.id);
    cb(err);
  }

  onData(payload) {
    if (payload.length > this.recvWindow) {
      this.session.violation(`stream ${this.id}: ${payload.length} bytes beyond a window of ${this.recvWindow}`);
      return;
    }
    this.recvWindow -= payload.length;
    this.received += payload.length;
    this.session.stats.maxInFlight = Math.max(this.session.stats.maxInFlight, WINDOW - this.recvWindow);
    this.delivered += payload.length;
    if (this.push(payload)) this.maybeAck();
  }
}

class MuxSession extends EventEmitter {
  // answerPings: false plays a host that stopped answering; ackDelayMs holds
  // back our window updates.
  constructor(socket, { answerPings = true, ackDelayMs = 0 } = {}) {
    super();
    this.socket = socket;
    this.answerPings = answerPings;
    this.ackDelayMs = ackDelayMs;
    this.nextId = 1;
    this.streams = new Map();
    this.buf = Buffer.alloc(0);
    this.closed = false;
    this.goAway = null; // the plugin's go away code
    this.violations = [];
    this.frames = [];   // every frame of the plugin, without payloads
    this.stats = { pingsAnswered: 0, windowUpdatesSent: 0, maxInFlight: 0 };
    this.pongs = new Map();
    this.bridges = [];
    socket.on('data', (d) => this.onBytes(d));
    socket.on('error', () => {});
    socket.on('close', () => this.onClose());
  }

  static connect(path, opts) {
    return new Promise((resolve, reject) => {
      const s = net.createConnection(path);
      s.once('connect', () => { s.removeListener('error', reject); resolve(new MuxSession(s, opts)); });
      s.once('error', reject);
    });
  }

  send(type, flags, stream, length, payload) {
    if (this.closed) return;
    this.socket.write(payload ? Buffer.concat([header(type, flags, stream, length), payload])
      : header(type, flags, stream, length));
  }

  raw(bytes) { this.socket.write(bytes); }

  violation(text) { this.violations.push(text); }

  open() {
    const id = this.nextId;
    this.nextId += 2;
    const s = new MuxStream(this, id);
    this.streams.set(id, s);
    this.send(TYPE.WINDOW_UPDATE, FLAG.SYN, id, 0);
    return s;
  }

  ping(value) {
    return new Promise((resolve) => {
      this.pongs.set(value >>> 0, resolve);
      this.send(TYPE.PING, FLAG.SYN, 0, value);
    });
  }

  sendGoAway(code = 0) { this.send(TYPE.GO_AWAY, 0, 0, code); }

  // Resolves with the plugin's go away code when the connection closes.
  closedP() {
    if (this.closed) return Promise.resolve(this.goAway);
    return new Promise((resolve) => this.once('close', () => resolve(this.goAway)));
  }

  // The next frame of the plugin that matches pred.
  nextFrame(pred) {
    const seen = this.frames.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => {
      const on = (f) => { if (pred(f)) { this.removeListener('frame', on); resolve(f); } };
      this.on('frame', on);
    });
  }

  onBytes(d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d;
    while (this.buf.length >= 12) {
      const f = {
        version: this.buf.readUInt8(0),
        type: this.buf.readUInt8(1),
        flags: this.buf.readUInt16BE(2),
        stream: this.buf.readUInt32BE(4),
        length: this.buf.readUInt32BE(8),
      };
      const payloadLen = f.type === TYPE.DATA ? f.length : 0;
      if (this.buf.length < 12 + payloadLen) return;
      const payload = this.buf.subarray(12, 12 + payloadLen);
      this.buf = this.buf.subarray(12 + payloadLen);
      this.onFrame(f, payload);
    }
  }

  onFrame(f, payload) {
    this.frames.push(f);
    this.emit('frame', f);
    if (f.version !== 0 || f.type > 3) this.violation(`bad frame ${JSON.stringify(f)}`);
    if (f.type === TYPE.PING) {
      if (f.stream !== 0) this.violation('ping on a stream');
      if (f.flags & FLAG.SYN) {
        if (this.answerPings) {
          this.send(TYPE.PING, FLAG.ACK, 0, f.length);
          this.stats.pingsAnswered++;
        }
      } else if (f.flags & FLAG.ACK) {
        const r = this.pongs.get(f.length);
        this.pongs.delete(f.length);
        if (r) r(f.length);
      }
      return;
    }
    if (f.type === TYPE.GO_AWAY) {
      this.goAway = f.length;
      return;
    }
    if (f.flags & FLAG.SYN) this.violation(`the plugin opened stream ${f.stream}`);
    const s = this.streams.get(f.stream);
    if (!s) return;
    if (f.flags & FLAG.ACK) s.acked = true;
    if (f.type === TYPE.WINDOW_UPDATE && f.length > 0) {
      s.sendWindow += f.length;
      s.flush();
    }
    if (f.type === TYPE.DATA && payload.length > 0) s.onData(Buffer.from(payload));
    if (f.flags & FLAG.FIN) {
      s.remoteFin = true;
      s.push(null);
    }
    if (f.flags & FLAG.RST) {
      s.wasReset = true;
      s.emit('reset');
      s.destroy();
    }
  }

  onClose() {
    if (this.closed) return;
    this.closed = true;
    for (const s of this.streams.values()) s.destroy();
    for (const b of this.bridges) b.close();
    this.emit('close');
  }

  // A local Unix socket whose every connection becomes a new stream.
  bridge(path) {
    return new Promise((resolve, reject) => {
      const server = net.createServer((conn) => {
        const s = this.open();
        conn.on('error', () => s.destroy());
        s.on('error', () => conn.destroy());
        s.on('close', () => conn.destroy());
        conn.pipe(s);
        s.pipe(conn);
      });
      server.once('error', reject);
      server.listen(path, () => {
        this.bridges.push(server);
        resolve(`unix:${path}`);
      });
    });
  }

  destroy() {
    this.socket.destroy();
    for (const b of this.bridges) b.close();
  }
}

module.exports = { MuxSession, TYPE, FLAG, WINDOW, header };
