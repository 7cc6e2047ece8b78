// The built-in style sheet of the landing page. The first set of rules lays
// the page out; the second repeats it with endless animations added, and
// being later it is the one in force. Two rules close it: list items keep
// their padding inside their width, so they never overflow a narrow window,
// and the animations stop for visitors who ask for reduced motion.
#include "server/landing_page.h"

namespace mirebeck::server {

namespace {
// Rules of equal specificity are settled per property by the later one, and a media query adds no
// weight, so order matters. The second max-width block must follow the second li rule, or its 90%
// would lose to 80%. Of the two fadeInUp keyframes only the last applies, so h2 starts at opacity
// 0.7, not 0. The reduced-motion block must follow the animation rules and name each animated
// element. In a 320px window an li is 90%, 288px; without border-box its 25px paddings would make
// it 338px. Sizes in em multiply: a link is 18 * 1.6 * 1.5 = 43.2px.
constexpr std::string_view kDefaultCSS = R"css(
        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            text-align: center;
            margin: 0;
            padding: 0;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 0 0 10px;
            text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
            animation: fadeInDown 1s ease-out;
        }

        h2 {
            font-size: 2.8em;
            font-weight: bold;
            color: #ffffff;
            margin: 10px 0;
            animation: fadeInUp 1s ease-out;
        }

        ul {
            list-style: none;
            padding: 0;
            margin: 50px 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        li {
            width: 80%;
            max-width: 600px;
            margin: 12px 0;
            padding: 25px;
            font-size: 1.6em;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            transition: transform 0.3s ease, box-shadow 0.3s ease;
        }

        li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
        }

        a {
            display: inline-block;
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            text-decoration: none;
            padding: 10px 24px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            transition: background 0.3s ease, transform 0.3s ease;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.4);
            transform: scale(1.1);
        }

        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin: 10px auto;
        }

        p.version {
            font-size: 1.3em;
            margin-top: 50px;
        }

        button {
            font-size: 1.2em;
            font-weight: bold;
            color: #ffffff;
            padding: 12px 28px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.25);
            cursor: pointer;
        }

        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            li {
                width: 90%;
                font-size: 1.4em;
            }
        }

        @keyframes fadeInDown {
            from {
                opacity: 0;
                transform: translateY(-30px);
            }
            to {
                opacity: 1;
                transform: translateY(0);
            }
        }

        @keyframes fadeInUp {
            from {
                opacity: 0;
                transform: translateY(30px);
            }
            to {
                opacity: 1;
                transform: translateY(0);
            }
        }

        body {
            font-family: Arial, sans-serif;
            font-size: 18px;
            line-height: 1.8;
            color: #ffffff;
            text-align: center;
            margin: 0;
            padding: 0;
            min-height: 100vh;
            display: flex;
            flex-direction: column;
            justify-content: center;
            align-items: center;
            background: linear-gradient(45deg, #6e7dff, #00b5e2);
            animation: gradientShift 8s ease-in-out infinite;
        }

        h1 {
            font-size: 4.5em;
            font-weight: bold;
            color: #ffffff;
            margin: 0 0 10px;
            text-shadow: 2px 4px 10px rgba(0, 0, 0, 0.3);
            animation: bounce 3s ease-in-out infinite;
        }

        h2 {
            font-size: 2.8em;
            font-weight: bold;
            color: #ffffff;
            margin: 10px 0;
            animation: fadeInUp 2s ease-in-out infinite alternate;
        }

        ul {
            list-style: none;
            padding: 0;
            margin: 50px 0;
            width: 100%;
            display: flex;
            flex-direction: column;
            align-items: center;
        }

        li {
            width: 80%;
            max-width: 600px;
            margin: 12px 0;
            padding: 25px;
            font-size: 1.6em;
            background: rgba(255, 255, 255, 0.15);
            border-radius: 20px;
            backdrop-filter: blur(10px);
            -webkit-backdrop-filter: blur(10px);
            transition: transform 0.3s ease, box-shadow 0.3s ease;
            animation: float 5s ease-in-out infinite;
        }

        li:hover {
            transform: translateY(-5px) scale(1.05);
            box-shadow: 0 12px 30px rgba(0, 0, 0, 0.25);
        }

        a {
            display: inline-block;
            color: #ffffff;
            font-weight: bold;
            font-size: 1.5em;
            text-decoration: none;
            padding: 10px 24px;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.2);
            transition: background 0.3s ease, transform 0.3s ease;
            animation: pulse 3s ease-in-out infinite;
        }

        a:hover {
            background: rgba(255, 255, 255, 0.4);
            transform: scale(1.1);
        }

        p {
            font-size: 1.5em;
            color: #e0e0e0;
            max-width: 800px;
            margin: 10px auto;
        }

        p.version {
            font-size: 1.3em;
            margin-top: 50px;
        }

        button {
            font-size: 1.2em;
            font-weight: bold;
            color: #ffffff;
            padding: 12px 28px;
            border: none;
            border-radius: 12px;
            background: rgba(255, 255, 255, 0.25);
            cursor: pointer;
            animation: pulse 4s ease-in-out infinite;
        }

        @media (max-width: 768px) {
            h1 {
                font-size: 3.5em;
            }

            li {
                width: 90%;
                font-size: 1.4em;
            }
        }

        @keyframes gradientShift {
            0%, 100% {
                background: linear-gradient(45deg, #6e7dff, #00b5e2);
            }
            50% {
                background: linear-gradient(45deg, #00b5e2, #6e7dff);
            }
        }

        @keyframes bounce {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        @keyframes fadeInUp {
            from {
                opacity: 0.7;
                transform: translateY(10px);
            }
            to {
                opacity: 1;
                transform: translateY(0);
            }
        }

        @keyframes float {
            0%, 100% {
                transform: translateY(0);
            }
            50% {
                transform: translateY(-10px);
            }
        }

        @keyframes pulse {
            0%, 100% {
                transform: scale(1);
            }
            50% {
                transform: scale(1.05);
            }
        }

        li {
            box-sizing: border-box;
        }

        @media (prefers-reduced-motion: reduce) {
            body, h1, h2, li, a, button {
                animation: none;
            }
        }
)css";
}  // namespace

// Gives other files their way to the text, as kDefaultCSS has internal linkage. NewLandingPage
// calls it when its css argument is empty and copies the bytes into a string of its own. The text
// ends up inside the page's style element, so it must not contain a closing style tag, which would
// end the sheet early and show the rest as page content. The gradient colours #6e7dff and #00b5e2
// are also the two ends of the favicon's gradient in PixelAt, so a change of colour has to be made
// in both places to keep icon and page alike.
std::string_view DefaultLandingPageCSS() {
  // Copies only a pointer and a length. The literal has static storage, so the view stays valid
  // for the whole run and the caller frees nothing. The length is found at compile time by
  // counting up to the terminating zero, so it takes in the newline after the opening delimiter,
  // which CSS ignores, and would stop short at a zero byte placed inside the text.
  return kDefaultCSS;
}

}  // namespace mirebeck::server
