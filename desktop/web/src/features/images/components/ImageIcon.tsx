// The section's line icons on a 24 by 24 grid, stroked in the current text colour.
const PATHS = {
  chat: 'M4 5h16v11H9l-5 4zM8 9h8M8 12h5',
  image: 'M4 5h16v14H4zM8 10a1.5 1.5 0 1 0 0-.01M4 17l5-5 4 4 3-3 4 4',
  ratio: 'M5 5h14v14H5zM5 9V5h4M19 15v4h-4',
  upload: 'M12 15V4M8 8l4-4 4 4M4 14v5h16v-5',
  spark: 'M10 3l1.6 4.4L16 9l-4.4 1.6L10 15l-1.6-4.4L4 9l4.4-1.6zM18 14l.8 2.2L21 17l-2.2.8L18 20l-.8-2.2L15 17l2.2-.8z',
  send: 'M12 19V5M6 11l6-6 6 6',
  stop: 'M7 7h10v10H7z',
  history: 'M4 12a8 8 0 1 0 2.3-5.6M4 4v4h4M12 8v4l3 2',
  quote: 'M10 8L5 12l5 4M5 12h10a4 4 0 0 1 4 4v2',
  download: 'M12 4v11M8 11l4 4 4-4M4 14v5h16v-5',
  refresh: 'M20 11a8 8 0 0 0-14.3-4M4 4v4h4M4 13a8 8 0 0 0 14.3 4M20 20v-4h-4',
} as const;

export type ImageIconName = keyof typeof PATHS;

export function ImageIcon({ name, size = 15 }: { readonly name: ImageIconName; readonly size?: number }) {
  return (
    <svg
      className={`images-icon images-icon--${name}`}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.6}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
