// A transient message at the bottom centre. Toasts do not queue: a newer one lies on top.
export const toastColors = { success: '#16a34a', warning: '#f97316', error: '#dc2626' } as const;

export function showToast(message: string, color: string = toastColors.error): void {
  const box = document.createElement('div');
  box.className = 'toast';
  box.textContent = message;
  box.style.background = color;
  document.body.appendChild(box);
  setTimeout(() => {
    box.style.opacity = '0';
    setTimeout(() => box.remove(), 300);
  }, 2000);
}
