// Privacy toggles of the technician page: block the local mouse and keyboard, and the black
// screen on top of that. The boxes show what the agent recorded for this technician (its reply),
// not what was clicked: a black screen the machine cannot show comes back unticked with the
// reason, and an escape by the person at the machine clears both.
export function initPrivacy(tech, sendInput) {
  const box = document.getElementById('privacy');
  const block = document.getElementById('privacy-block');
  const black = document.getElementById('privacy-black');
  const status = document.getElementById('privacy-status');

  tech.privacy = { block: false, black: false, error: '', escaped: 0, replies: [] };
  tech.setPrivacy = (b, k) => sendInput({ t: 'privacy', block: !!b, black: !!k });

  const send = () => tech.setPrivacy(block.checked || black.checked, black.checked);
  block.addEventListener('change', () => {
    if (!block.checked) black.checked = false;
    send();
  });
  black.addEventListener('change', send);

  return {
    // The hello says whether this machine can do it at all.
    hello(m) {
      const can = !!m.privacy;
      box.hidden = !can;
      block.disabled = black.disabled = !can || !!m.viewOnly;
    },
    message(m) {
      tech.privacy.replies.push(m);
      tech.privacy.block = !!m.block;
      tech.privacy.black = !!m.black;
      tech.privacy.error = m.error ?? '';
      block.checked = !!m.block;
      black.checked = !!m.black;
      if (m.escaped) {
        tech.privacy.escaped += 1;
        status.textContent = 'La persona del equipo ha recuperado el control.';
      } else if (m.error) {
        status.textContent = m.error;
      } else {
        status.textContent = m.black ? 'Pantalla en negro' : m.block ? 'Ratón y teclado bloqueados' : '';
      }
    },
  };
}
