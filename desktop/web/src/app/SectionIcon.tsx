import type { SectionKey } from './sections';

// Line drawings in a 16 by 16 box, stroked in the current text colour.
const DRAWINGS: Readonly<Record<SectionKey, string>> = {
  // one node linked to two nodes
  router: 'M4.5 8h3.5M8 8l3.2-3.2M8 8l3.2 3.2M4.5 8a1.8 1.8 0 1 1-3.6 0 1.8 1.8 0 0 1 3.6 0M14.6 4a1.6 1.6 0 1 1-3.2 0 1.6 1.6 0 0 1 3.2 0M14.6 12a1.6 1.6 0 1 1-3.2 0 1.6 1.6 0 0 1 3.2 0',
  // terminal window with a prompt
  agents: 'M2 3h12v10H2zM4.6 6.2l2 1.8-2 1.8M8.2 10.2h3.2',
  // key
  'api-keys': 'M7.6 6.4a3 3 0 1 1-6 0 3 3 0 0 1 6 0M7 8.2l6.6 5M11.4 11.5l1.4-1.6M9.6 10.1l1.2-1.4',
  // three bars
  usage: 'M3 13.5V9M8 13.5V3M13 13.5V6.5',
  // picture with hills and a sun
  images: 'M2 3h12v10H2zM2 11.5l3.6-3.6 3 3 1.8-1.8 3.6 3.6M11.6 6.2a1.1 1.1 0 1 1-2.2 0 1.1 1.1 0 0 1 2.2 0',
  // page with a folded corner and two lines
  logs: 'M3.5 1.8h6l3 3v9.4h-9zM9.5 1.8v3h3M5.8 8.4h4.4M5.8 11h4.4',
  // gear
  settings:
    'M10.2 8a2.2 2.2 0 1 1-4.4 0 2.2 2.2 0 0 1 4.4 0M8 1.6v1.8M8 12.6v1.8M1.6 8h1.8M12.6 8h1.8M3.5 3.5l1.3 1.3M11.2 11.2l1.3 1.3M3.5 12.5l1.3-1.3M11.2 4.8l1.3-1.3',
};

export function SectionIcon({ section }: { readonly section: SectionKey }) {
  return (
    <svg
      className="section-icon"
      width="18"
      height="18"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.55"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={DRAWINGS[section]} />
    </svg>
  );
}

// Points right when the sidebar is collapsed (it would expand) and left when
// expanded.
export function CollapseChevron({ collapsed }: { readonly collapsed: boolean }) {
  return (
    <svg
      className="sidebar-collapse__icon"
      width="13"
      height="13"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      <path d={collapsed ? 'M6 3.5L10.5 8 6 12.5' : 'M10 3.5L5.5 8 10 12.5'} />
    </svg>
  );
}
