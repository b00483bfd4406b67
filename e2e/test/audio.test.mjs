// Remote sound with the real agent: a PulseAudio daemon of the test's own, whose only output is
// a null sink, plays a tone; the agent records the sink's monitor and the technician page in
// Chromium decodes the ADPCM packets. The page must hear the tone's frequency, a sine that fits
// what was played, soon after it starts, and nothing while the machine is silent.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startAgent } from '../lib/agent.mjs';
import { launchBrowser } from '../lib/browser.mjs';
import { startDevconsole } from '../lib/devconsole.mjs';
import { ADDR } from '../lib/netns.mjs';
import { whyNot } from '../lib/skip.mjs';
import { sleep, waitUntil } from '../lib/util.mjs';

const havePulse = ['pulseaudio', 'pacat'].every((p) => spawnSync('sh', ['-c', `command -v ${p}`]).status === 0);
const skip = whyNot({ agent: true }) || (!havePulse && 'falta pulseaudio (scripts/setup lo instala)');

const RATE = 48000;
const TONE = 880;
const AMP = 0.5;

// Seconds of a stereo float tone as raw bytes for pacat.
function toneFile(dir, seconds) {
  const frames = Math.round(RATE * seconds);
  const buf = Buffer.alloc(frames * 8);
  for (let i = 0; i < frames; i++) {
    const v = AMP * Math.sin((2 * Math.PI * TONE * i) / RATE);
    buf.writeFloatLE(v, i * 8);
    buf.writeFloatLE(v, i * 8 + 4);
  }
  const file = join(dir, 'tone.raw');
  writeFileSync(file, buf);
  return file;
}

// CPU seconds the process has used (user + system).
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}

// Least-squares fit of a sine of `hz` at `rate`: the amplitude and the residual's RMS.
function fitSine(x, hz, rate) {
  let ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (let i = 0; i < x.length; i++) {
    const s = Math.sin((2 * Math.PI * hz * i) / rate);
    const c = Math.cos((2 * Math.PI * hz * i) / rate);
    ss += s * s; cc += c * c; sc += s * c; xs += x[i] * s; xc += x[i] * c;
  }
  const det = ss * cc - sc * sc;
  const a = (xs * cc - xc * sc) / det;
  const b = (xc * ss - xs * sc) / det;
  let res = 0;
  for (let i = 0; i < x.length; i++) {
    const s = Math.sin((2 * Math.PI * hz * i) / rate);
    const c = Math.cos((2 * Math.PI * hz * i) / rate);
    res += (x[i] - a * s - b * c) ** 2;
  }
  return { amp: Math.hypot(a, b), rms: Math.sqrt(res / x.length) };
}

// The frequency of a sampled sine from its zero crossings.
function crossingsHz(x, rate) {
  let n = 0;
  let first = -1;
  let last = -1;
  for (let i = 1; i < x.length; i++) {
    if ((x[i - 1] < 0) !== (x[i] < 0)) {
      if (first < 0) first = i;
      last = i;
      n++;
    }
  }
  return ((n - 1) / 2) * (rate / (last - first));
}

describe('remote sound from a PulseAudio null sink', { skip }, () => {
  let dir;
  let daemon;
  let dc;
  let browser;
  let agent;
  let page;
  let env;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'tolvo-sound-'));
    const socket = join(dir, 'native');
    env = { ...process.env, HOME: dir, PULSE_SERVER: `unix:${socket}` };
    daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', `--log-target=file:${join(dir, 'log')}`,
      '-L', `module-null-sink sink_name=tone rate=${RATE}`, '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`], { env, stdio: 'ignore' });
    await waitUntil(() => existsSync(socket) && spawnSync('pactl', ['info'], { env }).status === 0, { ms: 10000, what: 'el servidor de sonido' });
    dc = await startDevconsole({ host: ADDR });
    browser = await launchBrowser();
    const s = await dc.newSession();
    agent = startAgent(dc, s.token, { env: { HOME: dir, PULSE_SERVER: env.PULSE_SERVER } });
    page = await browser.openTech(dc.pageUrl(s.token));
    await page.waitForFunction(() => window.tech.hello !== null, null, { timeout: 20000 });
  });
  after(async () => {
    await agent?.stop();
    await browser?.close();
    await dc?.stop();
    daemon?.kill('SIGTERM');
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the tone reaches the page, silence does not, and off ends the stream', async () => {
    const hello = await page.evaluate(() => window.tech.hello);
    assert.equal(hello.audio, true);
    assert.ok((await page.evaluate(() => window.tech.labels)).includes('audio'));

    // The session's own cost over two seconds, before any sound is asked for.
    const idle0 = cpuSeconds(agent.proc.pid);
    await sleep(2000);
    const idleShare = (cpuSeconds(agent.proc.pid) - idle0) / 2;

    await page.click('#audio-on');
    await page.waitForFunction(() => window.tech.audio.on, null, { timeout: 10000 });
    const st = await page.evaluate(() => ({ ...window.tech.audio, recent: undefined }));
    assert.equal(st.rate, RATE / 2);
    assert.equal(st.channels, 2);
    await agent.waitRecord((r) => r.msg === 'sonido remoto activado');
    // The record's keys are not all ASCII, which parseRecord does not read: match the line.
    assert.match(agent.log.text, /msg="sonido remoto activado" origen=48000 canales=2 envío=24000 canalesEnvío=2\n/);

    // The sink plays nothing: every packet is silent, none is sent. A fresh null sink also
    // renders its first two seconds in one block before it follows the recording's short
    // latency; the tone is played after that, as on a machine whose sound is already running.
    await sleep(2500);
    assert.equal(await page.evaluate(() => window.tech.audio.packets), 0);

    const cpu0 = cpuSeconds(agent.proc.pid);
    const tone = toneFile(dir, 6);
    const played = Date.now();
    const player = spawn('pacat', ['-p', '--raw', '--format=float32le', `--rate=${RATE}`, '--channels=2', tone], { env, stdio: 'ignore' });
    await page.waitForFunction(() => window.tech.audio.packets > 0, null, { timeout: 5000 });
    const first = await page.evaluate(() => window.tech.audio.firstSoundAt);
    // A sink may render ahead of time when a stream starts, so the rate is taken later, once
    // the sound flows as it plays.
    await sleep(1500);
    const b0 = await page.evaluate(() => window.tech.audio.bytes);
    const t0 = Date.now();
    await sleep(2000);
    const b1 = await page.evaluate(() => window.tech.audio.bytes);
    const t1 = Date.now();
    const cpu1 = cpuSeconds(agent.proc.pid);
    // What the worklet plays, before and after the mute button.
    const level = await page.evaluate(() => window.tech.audioLevel());
    await page.click('#audio-mute');
    await sleep(200);
    const muted = await page.evaluate(() => window.tech.audioLevel());
    await page.click('#audio-mute');
    const heard = await page.evaluate(() => ({ ...window.tech.audio, recent: Array.from(window.tech.audio.recent) }));
    player.kill('SIGTERM');
    await page.click('#audio-on');
    const end = await agent.waitRecord((r) => r.msg === 'sonido remoto: fin');

    const bytesPerSecond = ((b1 - b0) * 1000) / (t1 - t0);
    const cpuShare = (cpu1 - cpu0) / ((t1 - played) / 1000);
    console.log(`sonido: primer paquete ${first - played} ms tras empezar a sonar, ${Math.round(bytesPerSecond)} B/s, ` +
      `CPU del agente ${(cpuShare * 100).toFixed(1)} % de un núcleo (sin sonido ${(idleShare * 100).toFixed(1)} %), perdidos ${heard.lost}, recibidos ${heard.packets}, contexto ${heard.context}`);
    assert.equal(heard.bad, 0);
    assert.equal(heard.context, 'running');
    assert.ok(Math.abs(level - AMP) < 0.05, `nivel reproducido ${level}`);
    assert.equal(muted, 0);
    assert.ok(first - played < 500, `el primer paquete llegó ${first - played} ms tras empezar a sonar`);
    // 50 stereo packets of 500 bytes a second.
    assert.ok(bytesPerSecond > 24000 && bytesPerSecond < 26000, `${bytesPerSecond} B/s`);

    // The last second as the page decoded it: the played tone, halved rate, within ADPCM's error.
    const x = heard.recent;
    assert.equal(x.length, RATE / 2);
    const hz = crossingsHz(x, RATE / 2);
    assert.ok(Math.abs(hz - TONE) < 5, `frecuencia oída ${hz} Hz`);
    const fit = fitSine(x, TONE, RATE / 2);
    assert.ok(Math.abs(fit.amp - AMP) < 0.02, `amplitud ${fit.amp}`);
    assert.ok(fit.rms < 0.01, `error ${fit.rms}`);

    assert.ok(Number(end.paquetes) >= 100, `paquetes ${end.paquetes}`);
    assert.ok(Number(end.silencio) >= 20, `silencio ${end.silencio}`);
    assert.ok(agent.records().some((r) => r.msg === 'sonido remoto desactivado'));
  });

  test('a sound server that goes away is told to the page, and so is one that is not there', async () => {
    await page.click('#audio-on');
    await page.waitForFunction(() => window.tech.audio.on, null, { timeout: 10000 });
    daemon.kill('SIGTERM');
    await page.waitForFunction(() => !window.tech.audio.on && window.tech.audio.error !== '', null, { timeout: 10000 });
    let st = await page.evaluate(() => window.tech.audio);
    assert.match(st.error, /^Se ha dejado de capturar el sonido: el servidor de sonido se ha cerrado: /);
    assert.equal(await page.textContent('#audio-on'), 'Oír el equipo');

    // A new request starts again, and now fails to connect.
    await page.evaluate(() => { window.tech.audio.error = ''; });
    await page.click('#audio-on');
    await page.waitForFunction(() => window.tech.audio.error !== '', null, { timeout: 10000 });
    st = await page.evaluate(() => window.tech.audio);
    assert.match(st.error, /^No se puede capturar el sonido del equipo: no se puede conectar con el servidor de sonido: /);
    assert.ok(agent.records().filter((r) => r.msg === 'sonido remoto' && r.level === 'WARN').length >= 2);
  });
});

describe('the page refuses malformed sound packets', { skip: whyNot() }, () => {
  test('other tags, impossible channel counts and sizes that do not match the header', async () => {
    const dc = await startDevconsole({ host: ADDR });
    const browser = await launchBrowser();
    try {
      const s = await dc.newSession();
      const page = await browser.openTech(dc.pageUrl(s.token));
      const got = await page.evaluate(() => {
        // A mono packet of 3 samples: header, state (predictor 1000, index 10), two data bytes.
        const ok = [1, 1, 0x80, 0x3e, 0, 0, 5, 0, 0, 0, 3, 0, 0xe8, 0x03, 10, 0, 0x71, 0x08];
        const dec = (b) => window.tech.decodeAudioPacket(new Uint8Array(b).buffer);
        const p = dec(ok);
        return {
          ok: p && { rate: p.rate, channels: p.channels, seq: p.seq, samples: Array.from(p.samples[0], (v) => Math.round(v * 32768)) },
          tag: dec([2, ...ok.slice(1)]),
          channels: dec([1, 3, ...ok.slice(2)]),
          short: dec(ok.slice(0, -1)),
          long: dec([...ok, 0]),
          tiny: dec([1, 1, 0]),
        };
      });
      // IMA ADPCM from predictor 1000 at step 19 (index 10): codes 1, 7, 8.
      assert.deepEqual(got.ok, { rate: 16000, channels: 1, seq: 5, samples: [1006, 1037, 1033] });
      for (const k of ['tag', 'channels', 'short', 'long', 'tiny']) assert.equal(got[k], null, k);
    } finally {
      await browser.close();
      await dc.stop();
    }
  });
});
