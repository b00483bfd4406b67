// The comment form that follows a session on a display with a logged-on user: the person at
// the computer closes it from the keyboard. Shift+Tab from the name box reaches «Cerrar», the
// space bar presses it. The form is the brand-titled window of its own size (the session window
// is gone by then).
import { spawnSync } from 'node:child_process';
import { waitUntil } from './util.mjs';

export async function closeFeedbackForm(x) {
  const forms = () =>
    spawnSync('xdotool', ['search', '--name', 'Tolvo · Quesna Remote Support'], { env: x.env, encoding: 'utf8' })
      .stdout.split('\n')
      .filter(Boolean)
      .filter((id) => spawnSync('xdotool', ['getwindowgeometry', id], { env: x.env, encoding: 'utf8' }).stdout.includes('500x492'));
  const ids = await waitUntil(() => forms().length > 0 && forms(), { ms: 10000, what: 'el recuadro de comentario' });
  // Without a window manager the keyboard follows the pointer, so the pointer goes to the form.
  for (const id of ids) spawnSync('xdotool', ['mousemove', '--window', id, '250', '100', 'key', 'shift+Tab', 'space'], { env: x.env });
  // Local keys hold the technician's input back for 2 s; the next session starts after them.
  await new Promise((r) => setTimeout(r, 2500));
}
