// The machine's sound on the technician's page: the "audio" channel's IMA ADPCM packets decoded
// here and played through an AudioWorklet at the agent's rate. Each packet carries its decoder
// state, so a lost one is 20 ms of silence and the next plays as if nothing happened. The
// worklet keeps a short queue and drops the oldest sound when it grows, so the sound stays live.

const STEPS = [
  7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45, 50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173,
  190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066,
  2272, 2499, 2749, 3024, 3327, 3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442, 11487, 12635, 13899, 15289, 16818,
  18500, 20350, 22385, 24623, 27086, 29794, 32767,
];
const INDEX = [-1, -1, -1, -1, 2, 4, 6, 8];

// One packet as {rate, channels, seq, samples: [Float32Array per channel]}; null when it is not
// a well-formed packet (another tag, a size that does not match its header).
export function decodeAudioPacket(buf) {
  const bytes = new Uint8Array(buf);
  if (bytes.length < 12) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = v.getUint8(0);
  const channels = v.getUint8(1);
  const rate = v.getUint32(2, true);
  const seq = v.getUint32(6, true);
  const n = v.getUint16(10, true);
  const block = (n + 1) >> 1;
  if (tag !== 1 || channels < 1 || channels > 2 || rate < 1) return null;
  if (bytes.length !== 12 + channels * (4 + block)) return null;
  const samples = [];
  for (let c = 0; c < channels; c++) {
    let pred = v.getInt16(12 + 4 * c, true);
    let index = Math.min(88, v.getUint8(14 + 4 * c));
    const out = new Float32Array(n);
    const base = 12 + 4 * channels + block * c;
    for (let j = 0; j < n; j++) {
      const b = bytes[base + (j >> 1)];
      const code = j & 1 ? b >> 4 : b & 15;
      const step = STEPS[index];
      let delta = step >> 3;
      if (code & 4) delta += step;
      if (code & 2) delta += step >> 1;
      if (code & 1) delta += step >> 2;
      pred = code & 8 ? pred - delta : pred + delta;
      pred = Math.max(-32768, Math.min(32767, pred));
      index = Math.max(0, Math.min(88, index + INDEX[code & 7]));
      out[j] = pred / 32768;
    }
    samples.push(out);
  }
  return { rate, channels, seq, samples };
}

// The worklet: a queue of decoded blocks, played in order; over `max` frames waiting, the oldest
// go. Runs in the audio thread, so it is kept to copying.
const WORKLET = `
class TolvoSound extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.pos = 0;
    this.waiting = 0;
    this.max = Math.round(sampleRate * 0.12);
    this.port.onmessage = (e) => {
      this.queue.push(e.data);
      this.waiting += e.data[0].length;
      while (this.waiting - this.pos > this.max && this.queue.length > 1) {
        this.waiting -= this.queue.shift()[0].length;
        this.pos = 0;
      }
    };
  }
  process(inputs, outputs) {
    const out = outputs[0];
    for (let i = 0; i < out[0].length; i++) {
      const blk = this.queue[0];
      for (let c = 0; c < out.length; c++) out[c][i] = blk ? blk[Math.min(c, blk.length - 1)][this.pos] : 0;
      if (!blk) continue;
      if (++this.pos >= blk[0].length) {
        this.waiting -= blk[0].length;
        this.queue.shift();
        this.pos = 0;
      }
    }
    return true;
  }
}
registerProcessor('tolvo-sound', TolvoSound);
`;

// The player behind the page's two buttons: "Oír el equipo" asks the agent for the stream,
// "Silenciar" mutes it here without stopping it.
export class AudioPlayer {
  constructor({ listen, mute, send }) {
    this.listenButton = listen;
    this.muteButton = mute;
    this.send = send;
    this.ctx = null;
    this.node = null;
    this.gain = null;
    this.rate = 0;
    this.stats = {
      on: false, // the agent said the stream started
      rate: 0,
      channels: 0,
      packets: 0,
      bytes: 0,
      lost: 0, // gaps in the sequence numbers
      bad: 0, // packets that did not decode
      firstSoundAt: 0, // Date.now() of the first packet
      muted: false,
      error: '',
      recent: [], // the last second of channel 0, for the tests
      context: '', // the audio context's state
    };
    this.lastSeq = -1;
    this.wanted = false; // the technician asked for the sound
    listen.onclick = () => this.toggle();
    mute.onclick = () => this.setMuted(!this.stats.muted);
    this.paint();
  }

  toggle() {
    const on = !this.wanted;
    this.wanted = on;
    this.send({ t: 'audio', on });
    if (!on) this.stop();
    this.paint();
  }

  setMuted(m) {
    this.stats.muted = m;
    if (this.gain) this.gain.gain.value = m ? 0 : 1;
    this.paint();
  }

  // {"t":"audio",...} from the agent.
  status(m) {
    if (m.on) {
      this.stats.on = true;
      this.stats.rate = m.rate;
      this.stats.channels = m.channels;
      this.stats.error = '';
      this.lastSeq = -1;
      this.start(m.rate, m.channels).catch((err) => {
        this.stats.error = `no se puede reproducir el sonido: ${err.message}`;
      });
    } else {
      this.stats.on = false;
      this.stats.error = m.error ?? '';
      this.wanted = false;
      this.stop();
    }
    this.paint();
  }

  async start(rate, channels) {
    if (this.ctx && this.rate === rate) return;
    this.stop();
    this.rate = rate;
    const ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
    this.ctx = ctx;
    const url = URL.createObjectURL(new Blob([WORKLET], { type: 'text/javascript' }));
    try {
      await ctx.audioWorklet.addModule(url);
    } catch (err) {
      // A context closed meanwhile (the stream ended) fails its load: nothing to tell.
      if (this.ctx === ctx) throw err;
      return;
    } finally {
      URL.revokeObjectURL(url);
    }
    if (this.ctx !== ctx) return;
    this.node = new AudioWorkletNode(ctx, 'tolvo-sound', { numberOfInputs: 0, outputChannelCount: [channels] });
    this.gain = ctx.createGain();
    this.gain.gain.value = this.stats.muted ? 0 : 1;
    this.analyser = ctx.createAnalyser();
    this.analyser.fftSize = 2048;
    this.node.connect(this.gain).connect(this.analyser).connect(ctx.destination);
    await ctx.resume().catch(() => {});
    this.stats.context = ctx.state;
  }

  stop() {
    const ctx = this.ctx;
    this.ctx = null;
    this.node = null;
    this.gain = null;
    this.analyser = null;
    this.rate = 0;
    if (ctx) void ctx.close().catch(() => {});
  }

  // One binary message of the "audio" channel.
  push(data) {
    if (typeof data === 'string') return;
    const p = decodeAudioPacket(data);
    if (!p) {
      this.stats.bad++;
      return;
    }
    const s = this.stats;
    if (s.packets === 0) s.firstSoundAt = Date.now();
    s.packets++;
    s.bytes += data.byteLength;
    if (this.lastSeq >= 0 && p.seq !== ((this.lastSeq + 1) >>> 0)) s.lost += (p.seq - this.lastSeq - 1) >>> 0;
    this.lastSeq = p.seq;
    s.recent.push(...p.samples[0]);
    if (s.recent.length > p.rate) s.recent.splice(0, s.recent.length - p.rate);
    if (this.node) this.node.port.postMessage(p.samples, p.samples.map((a) => a.buffer));
    if (this.ctx) s.context = this.ctx.state;
  }

  // The loudest sample of what the page plays now (after the mute), 0 when nothing plays.
  level() {
    if (!this.analyser) return 0;
    const buf = new Float32Array(this.analyser.fftSize);
    this.analyser.getFloatTimeDomainData(buf);
    return buf.reduce((m, v) => Math.max(m, Math.abs(v)), 0);
  }

  paint() {
    this.listenButton.textContent = this.wanted ? 'Dejar de oír' : 'Oír el equipo';
    this.muteButton.textContent = this.stats.muted ? 'Activar sonido' : 'Silenciar';
    this.muteButton.disabled = !this.wanted;
  }
}
