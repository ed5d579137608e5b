// The accessories, drawn for the classic head (face plate from y = 20, eyes at
// about y = 51.5). Other heads move a drawing down: "top" drawings by the top
// offset, "eyes" drawings by the eyes offset.

function Shift({ by, children }) {
  return by ? <g transform={`translate(0 ${by})`}>{children}</g> : children;
}

function Hat() {
  return (
    <>
      <path d="M46 24 L60 -10 L74 24 Z" fill="#7c5cff" stroke="#5b3fd6" strokeWidth="1.5" strokeLinejoin="round" />
      <path d="M51 12 L69 12 M48 19 L72 19" stroke="#ffd166" strokeWidth="3" />
      <circle cx="60" cy="-11" r="5" fill="#ffd166" />
    </>
  );
}

function Crown() {
  return (
    <>
      <path d="M40 24 L42 6 L51 15 L60 2 L69 15 L78 6 L80 24 Z" fill="#ffcf40" stroke="#d9a400" strokeWidth="1.5" strokeLinejoin="round" />
      <circle cx="60" cy="16" r="3" fill="#ef476f" />
      <circle cx="47" cy="19" r="2.2" fill="#06d6a0" />
      <circle cx="73" cy="19" r="2.2" fill="#4361ee" />
    </>
  );
}

function Bow() {
  return (
    <g transform="translate(86 22) rotate(18)">
      <path d="M0 0 L-14 -9 L-14 9 Z M0 0 L14 -9 L14 9 Z" fill="#ff5fa2" stroke="#e0407f" strokeWidth="1.2" strokeLinejoin="round" />
      <circle cx="0" cy="0" r="4" fill="#e0407f" />
    </g>
  );
}

function Glasses() {
  return (
    <g fill="none" stroke="#ffffff" strokeWidth="2.4">
      <circle cx="45.5" cy="51.5" r="11" />
      <circle cx="74.5" cy="51.5" r="11" />
      <path d="M56.5 50 h7" />
    </g>
  );
}

function Headphones() {
  return (
    <>
      <path d="M16 50 C16 6 104 6 104 50" fill="none" stroke="#2a2d48" strokeWidth="6" strokeLinecap="round" />
      <rect x="7" y="40" width="14" height="24" rx="6" fill="#2a2d48" />
      <rect x="99" y="40" width="14" height="24" rx="6" fill="#2a2d48" />
      <rect x="10" y="45" width="5" height="14" rx="2.5" fill="#ff5fa2" />
      <rect x="105" y="45" width="5" height="14" rx="2.5" fill="#ff5fa2" />
    </>
  );
}

function Beard() {
  return (
    <>
      <path d="M21 60 Q22 96 60 102 Q98 96 99 60 Q92 76 60 77 Q28 76 21 60 Z" fill="#b07a4a" stroke="#8a5a33" strokeWidth="1.2" />
      <path d="M34 82 q4 6 8 2 M50 88 q4 6 8 2 M66 88 q4 6 8 2 M80 82 q4 6 8 2" fill="none" stroke="#8a5a33" strokeWidth="1.4" strokeLinecap="round" />
      <path d="M45 66 Q52 58 60 64 Q68 58 75 66 Q68 71 60 68 Q52 71 45 66 Z" fill="#b07a4a" stroke="#8a5a33" strokeWidth="1.2" />
    </>
  );
}

function Beanie() {
  return (
    <>
      <path d="M17 34 C14 8 48 -2 74 2 C96 5 108 18 104 34 Z" fill="#c8553d" />
      <path d="M74 2 C92 -4 108 6 106 20 C100 12 90 8 80 8 Z" fill="#b3462f" />
      <rect x="14" y="26" width="92" height="12" rx="6" fill="#a63e2a" />
      <path d="M24 28 v8 M34 28 v8 M44 28 v8 M54 28 v8 M64 28 v8 M74 28 v8 M84 28 v8 M94 28 v8" stroke="#8f3322" strokeWidth="1.6" />
    </>
  );
}

/**
 * The accessory over a head. The scarf and the hipster's laptop belong to the
 * classic body and are drawn there; "none", "scarf" and unknown values draw
 * nothing here.
 */
export function PetAccessory({ accessory, top = 0, eyes = 0 }) {
  switch (accessory) {
    case 'hipster':
      return (
        <>
          <Shift by={eyes}><Beard /></Shift>
          <Shift by={top}><Beanie /></Shift>
        </>
      );
    case 'hat':
      return <Shift by={top}><Hat /></Shift>;
    case 'crown':
      return <Shift by={top}><Crown /></Shift>;
    case 'bow':
      return <Shift by={top}><Bow /></Shift>;
    case 'glasses':
      return <Shift by={eyes}><Glasses /></Shift>;
    case 'headphones':
      return <Shift by={top}><Headphones /></Shift>;
    default:
      return null;
  }
}
