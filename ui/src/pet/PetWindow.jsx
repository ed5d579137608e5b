// Stand-ins until the pet and floor windows are built: transparent windows.
import { useEffect } from 'react';

function useTransparentWindow() {
  useEffect(() => {
    document.documentElement.classList.add('pet-window');
  }, []);
}

export function PetWindow() {
  useTransparentWindow();
  return <div className="pet-stage" data-root="pet" />;
}

export function FloorWindow() {
  useTransparentWindow();
  return <div className="floor" data-root="floor" />;
}
