// Small helpers of the end-to-end tests: waiting for a condition, lines of a child's output.
import { setTimeout as sleep } from 'node:timers/promises';

export { sleep };

// Polls `fn` until it returns a truthy value (which is returned) or `ms` pass.
export async function waitUntil(fn, { ms = 10000, every = 50, what = 'la condición' } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`no se cumplió a tiempo: ${what}`);
    await sleep(every);
  }
}

// Collects a readable stream's text; `has(text)` tells whether it appeared, `wait` waits for it.
export class Output {
  constructor(stream) {
    this.text = '';
    stream.setEncoding('utf8');
    stream.on('data', (d) => {
      this.text += d;
    });
  }
  has(text) {
    return this.text.includes(text);
  }
  wait(text, ms = 15000) {
    return waitUntil(() => this.has(text), { ms, what: `«${text}» en la salida` });
  }
  count(text) {
    return this.text.split(text).length - 1;
  }
}
