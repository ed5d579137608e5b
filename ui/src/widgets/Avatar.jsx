import { avatarGradient, avatarLetter } from './avatars.js';

/** A round badge with the label's letter on the id's gradient; an optional online dot. */
export function Avatar({ id, label, size = 40, online }) {
  const [from, to] = avatarGradient(id);
  const style = {
    width: size,
    height: size,
    fontSize: 0.42 * size,
    background: `linear-gradient(135deg, ${from}, ${to})`,
  };
  return (
    <div className="avatar" style={style}>
      {avatarLetter(label)}
      {online === true || online === false ? <span className={online ? 'avatar-dot on' : 'avatar-dot'} /> : null}
    </div>
  );
}
