// The menu toggle shows and hides the top bar, which starts hidden at every page load.
export function installMenuToggle(): void {
  const toggle = document.getElementById('menu-toggle');
  const bar = document.getElementById('top-bar');
  if (!toggle || !bar) return;
  bar.classList.add('hidden');
  toggle.textContent = '☰';
  toggle.addEventListener('click', () => {
    const hidden = bar.classList.toggle('hidden');
    toggle.textContent = hidden ? '☰' : '✕';
  });
}
