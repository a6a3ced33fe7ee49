// Tailwind scans the sources for class names. The category badges carry their
// classes in the data the service sends (/api/meta), so the colour families
// those classes may use are kept in the build by pattern.
/** @type {import('tailwindcss').Config} */
export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  safelist: [
    { pattern: /^bg-(slate|gray|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose)-(50|100)$/ },
    { pattern: /^text-(slate|gray|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose)-(600|700)$/ },
  ],
  theme: {
    extend: {
      fontFamily: {
        sans: ['system-ui', '-apple-system', '"PingFang SC"', '"Microsoft YaHei"', '"WenQuanYi Micro Hei"', 'sans-serif'],
      },
    },
  },
  plugins: [],
};
