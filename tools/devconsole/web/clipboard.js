// The technician's clipboard, kept in step with the machine's: a text box stands for it, and the
// browser's own clipboard joins in where the page is allowed to use it. Texts travel as "clip"
// messages on "input", cut into parts of 8,000 code points.
const PART = 8000;
const MAX_PARTS = 133;

export function makeClipboard({ send, box, status }) {
  const state = {
    received: [], // every whole text the machine sent
    sent: [], // {id, of} of every text sent
  };
  let nextId = 0;
  let incoming = null; // {id, n, parts}
  let lastShared = '';

  const show = (text) => {
    if (status) status.textContent = text;
  };

  // One "clip" message from the machine; a whole text replaces the box (and the browser's
  // clipboard when permitted).
  function onClip(m) {
    if (!(m.of >= 1 && m.of <= MAX_PARTS && m.part >= 0 && m.part < m.of)) return;
    if (m.part === 0) incoming = { id: m.id, n: 0, parts: [] };
    if (!incoming || incoming.id !== m.id || incoming.n !== m.part) return;
    incoming.parts.push(m.text ?? '');
    incoming.n++;
    if (incoming.n < m.of) return;
    const text = incoming.parts.join('');
    incoming = null;
    state.received.push(text);
    lastShared = text;
    box.value = text;
    show(`copiado en el equipo: ${[...text].length} caracteres`);
    navigator.clipboard?.writeText(text).catch(() => {});
  }

  // Sends `text` to the machine's clipboard; false when the input channel is not open.
  function sendText(text) {
    const cps = [...text];
    const of = Math.ceil(cps.length / PART);
    if (of === 0) return false;
    const id = ++nextId;
    for (let part = 0; part < of; part++) {
      const piece = cps.slice(part * PART, (part + 1) * PART).join('');
      if (!send({ t: 'clip', id, part, of, text: piece })) return false;
    }
    state.sent.push({ id, of });
    lastShared = text;
    show(`enviado al equipo: ${cps.length} caracteres`);
    return true;
  }

  // The box edited by hand goes over once the technician leaves it.
  box.addEventListener('change', () => {
    if (box.value !== lastShared) sendText(box.value);
  });
  // Back on the page: what the technician copied elsewhere meanwhile, when the browser lets
  // the page read its clipboard.
  window.addEventListener('focus', () => {
    navigator.clipboard?.readText?.().then((text) => {
      if (text && text !== lastShared) {
        box.value = text;
        sendText(text);
      }
    }).catch(() => {});
  });

  return { state, onClip, sendText };
}
