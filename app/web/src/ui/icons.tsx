// Line icons drawn in the current text colour (1.6 px strokes on a 20 px
// grid). Every icon is decorative: buttons carry their own labels.
import type { ReactNode, SVGProps } from "react";

type IconProps = SVGProps<SVGSVGElement> & { size?: number };

function icon(paths: ReactNode) {
  return function Icon({ size = 18, ...rest }: IconProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 20 20"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.6}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden="true"
        focusable="false"
        {...rest}
      >
        {paths}
      </svg>
    );
  };
}

export const IconPlus = icon(<path d="M10 4v12M4 10h12" />);
export const IconNewChat = icon(
  <>
    <path d="M9 3.5H5.5a2 2 0 0 0-2 2v9a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2V11" />
    <path d="M14.5 3.2l2.3 2.3-6.6 6.6-2.9.6.6-2.9z" />
  </>,
);
export const IconSidebar = icon(
  <>
    <rect x="3" y="3.5" width="14" height="13" rx="2.2" />
    <path d="M8 3.5v13" />
  </>,
);
export const IconMenu = icon(<path d="M3.5 6h13M3.5 10h13M3.5 14h13" />);
export const IconDots = icon(
  <>
    <circle cx="5" cy="10" r="0.9" fill="currentColor" />
    <circle cx="10" cy="10" r="0.9" fill="currentColor" />
    <circle cx="15" cy="10" r="0.9" fill="currentColor" />
  </>,
);
export const IconPencil = icon(
  <>
    <path d="M12.8 4.2l3 3L7.5 15.5l-3.7.7.7-3.7z" />
    <path d="M11.3 5.7l3 3" />
  </>,
);
export const IconDownload = icon(
  <>
    <path d="M10 3.5v9M6.5 9l3.5 3.5L13.5 9" />
    <path d="M4 14.5v2h12v-2" />
  </>,
);
export const IconTrash = icon(
  <>
    <path d="M4 6h12M8 6V4.5h4V6M5.5 6l.7 9.3a1.5 1.5 0 0 0 1.5 1.2h4.6a1.5 1.5 0 0 0 1.5-1.2L14.5 6" />
    <path d="M8.5 9v4.5M11.5 9v4.5" />
  </>,
);
export const IconCopy = icon(
  <>
    <rect x="7" y="7" width="9.5" height="9.5" rx="1.8" />
    <path d="M13 7V5.3A1.8 1.8 0 0 0 11.2 3.5H5.3a1.8 1.8 0 0 0-1.8 1.8v5.9A1.8 1.8 0 0 0 5.3 13H7" />
  </>,
);
export const IconCheck = icon(<path d="M4.5 10.5l3.5 3.5 7.5-8" />);
export const IconRefresh = icon(
  <>
    <path d="M16 10a6 6 0 1 1-1.8-4.3" />
    <path d="M16 3.8v3.4h-3.4" />
  </>,
);
export const IconChevronLeft = icon(<path d="M12 5l-5 5 5 5" />);
export const IconChevronRight = icon(<path d="M8 5l5 5-5 5" />);
export const IconChevronDown = icon(<path d="M5.5 8l4.5 4.5L14.5 8" />);
export const IconGear = icon(
  <>
    <circle cx="10" cy="10" r="2.4" />
    <path d="M10 2.8v1.8M10 15.4v1.8M17.2 10h-1.8M4.6 10H2.8M15.1 4.9l-1.3 1.3M6.2 13.8l-1.3 1.3M15.1 15.1l-1.3-1.3M6.2 6.2L4.9 4.9" />
  </>,
);
export const IconLink = icon(
  <>
    <path d="M8.5 11.5l3-3" />
    <path d="M9.8 6.2l1.3-1.3a3 3 0 0 1 4.2 4.2l-1.3 1.3M10.2 13.8l-1.3 1.3a3 3 0 0 1-4.2-4.2l1.3-1.3" />
  </>,
);
export const IconClose = icon(<path d="M5 5l10 10M15 5L5 15" />);
export const IconSearch = icon(
  <>
    <circle cx="9" cy="9" r="5.25" />
    <path d="M13 13l3.5 3.5" />
  </>,
);
export const IconArrowUp = icon(<path d="M10 16V4.5M5 9.5l5-5 5 5" />);
export const IconArrowDown = icon(<path d="M10 4v11.5M5 10.5l5 5 5-5" />);
export const IconStop = icon(<rect x="5.5" y="5.5" width="9" height="9" rx="1.6" fill="currentColor" stroke="none" />);
export const IconFile = icon(
  <>
    <path d="M11.5 3H6a1.5 1.5 0 0 0-1.5 1.5v11A1.5 1.5 0 0 0 6 17h8a1.5 1.5 0 0 0 1.5-1.5V7z" />
    <path d="M11.5 3v4h4" />
  </>,
);
export const IconCloud = icon(
  <path d="M6 15.5h8.3a3.2 3.2 0 0 0 .4-6.4 4.8 4.8 0 0 0-9.2-.9A3.7 3.7 0 0 0 6 15.5z" />,
);
export const IconAlert = icon(
  <>
    <path d="M10 3.5l7 12.5H3z" />
    <path d="M10 8.5v3.5M10 14.2v.1" />
  </>,
);
export const IconKey = icon(
  <>
    <circle cx="7" cy="12.5" r="3.2" />
    <path d="M9.3 10.2l6.2-6.2M13.5 6l2 2M11.8 7.7l1.5 1.5" />
  </>,
);
export const IconSliders = icon(
  <>
    <path d="M4 6h6M14 6h2M4 14h2M10 14h6" />
    <circle cx="12" cy="6" r="1.8" />
    <circle cx="8" cy="14" r="1.8" />
  </>,
);
export const IconDatabase = icon(
  <>
    <ellipse cx="10" cy="5.5" rx="5.5" ry="2.2" />
    <path d="M4.5 5.5v9c0 1.2 2.5 2.2 5.5 2.2s5.5-1 5.5-2.2v-9M4.5 10c0 1.2 2.5 2.2 5.5 2.2s5.5-1 5.5-2.2" />
  </>,
);
