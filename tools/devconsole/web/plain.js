// The plain-desktop toggle of the technician page: while it is ticked the machine shows a plain
// dark blue desktop with the product logo instead of the user's wallpaper. The agent sends no
// reply; the user's wallpaper comes back when no technician wants the plain desktop any more,
// at the latest when this technician leaves.
export function initPlain(tech, sendInput) {
  const box = document.getElementById('plain');
  const toggle = document.getElementById('plain-on');

  tech.plain = { on: false };
  tech.setPlain = (on) => {
    tech.plain.on = !!on;
    toggle.checked = !!on;
    sendInput({ t: 'wallpaper', on: !!on });
  };
  toggle.addEventListener('change', () => tech.setPlain(toggle.checked));

  return {
    // The hello says whether this machine can do it at all.
    hello(m) {
      const can = !!m.plain;
      box.hidden = !can;
      toggle.disabled = !can || !!m.viewOnly;
    },
  };
}
